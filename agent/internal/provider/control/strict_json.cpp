/*
 * Decodes one JSON value and refuses anything but white space after it. The value goes through the
 * caller's decode before the rest of the text is examined, so an error in the value is reported
 * ahead of trailing data.
 */
#include "agent/internal/provider/control/strict_json.h"

#include <string>

namespace tovrel::provider {

namespace json = base::json;

namespace {

// Accepts just the four characters JSON counts as white space; an empty rest passes too.
bool onlyJsonSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

base::Status decodeStrictDocument(std::string_view text, std::string_view what, StrictTrailing trailing,
                                  const std::function<base::Status(const json::Json&)>& decode) {
  auto first = json::parseFirst(text);
  if (!first) return base::failWrap(what, first.error());
  if (auto st = decode(first->value); !st) return base::failWrap(what, st.error());
  if (onlyJsonSpace(text.substr(first->end))) return {};
  std::string plain = std::string(what) + ": trailing data";
  if (trailing == StrictTrailing::kRefusePlain) return base::fail(std::move(plain));
  // The shared decoder words the malformed case; a well-formed second value is plain trailing data.
  auto whole = json::decodeDocument(text, what, json::Trailing::kRefuseAnyValue);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return base::fail(std::move(plain));
}

}  // namespace tovrel::provider
