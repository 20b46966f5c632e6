/*
 * Parses in up to two passes: the first value goes to the caller's decoder, and the whole text is
 * parsed again only when something other than white space follows and the policy does not ignore
 * it.
 */
#include "agent/internal/provider/common/strict_json.h"

#include <string>

namespace tovrel::provider {

namespace json = base::json;

namespace {

// Accepts the four white-space characters of JSON; an empty rest passes too.
bool onlyJsonSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

base::Status decodeStrictDocument(std::string_view text, std::string_view what, json::Trailing trailing,
                                  const std::function<base::Status(const json::Json&)>& decode) {
  auto first = json::parseFirst(text);
  if (!first) return base::failWrap(what, first.error());
  if (auto st = decode(first->value); !st) return base::failWrap(what, st.error());
  if (trailing == json::Trailing::kIgnore || onlyJsonSpace(text.substr(first->end))) return {};
  // Only reached with something after the value: the shared decoder words the refusal.
  auto whole = json::decodeDocument(text, what, trailing);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return {};
}

}  // namespace tovrel::provider
