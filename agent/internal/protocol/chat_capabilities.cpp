/*
 * Parses the body once, then checks `stream`, `tools` and `response_format` in that order, adding
 * a word for each need it finds. The first failing check returns its error and drops the words
 * gathered so far, so a body with two faults reports the earlier one.
 */
#include "agent/internal/protocol/chat_capabilities.h"

#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"

namespace tovrel::protocol {

using base::json::Json;

base::Result<std::vector<std::string>> RequiredChatCapabilities(std::string_view body) {
  auto parsed = base::json::parse(body);
  if (!parsed) return base::fail("request body must be valid JSON");
  const Json& v = *parsed;
  std::vector<std::string> needed;
  if (v.is_null()) return needed;  // decodes into an empty request
  if (!v.is_object()) return base::fail("request body must be valid JSON");

  auto member = [&v](const char* key) -> const Json* {
    auto it = v.find(key);
    // A JSON null counts as absent, so {"stream":null} skips the boolean check below instead of
    // failing it.
    return it == v.end() || it->is_null() ? nullptr : &*it;
  };
  const Json* stream = member("stream");
  if (stream != nullptr && !stream->is_boolean()) return base::fail("request body must be valid JSON");
  if (stream != nullptr && stream->get<bool>()) needed.emplace_back("streaming");

  if (const Json* tools = member("tools")) {
    if (!tools->is_array()) return base::fail("tools must be an array");
    // An empty array asks for nothing; the elements themselves are not inspected, so [1] counts as
    // much as [{}].
    if (!tools->empty()) needed.emplace_back("tools");
  }

  const Json* format = member("response_format");
  if (format == nullptr) return needed;
  // Anything but an object with a non-empty string type fails alike.
  std::string word;
  if (format->is_object()) {
    auto it = format->find("type");
    if (it != format->end() && it->is_string()) word = it->get<std::string>();
  }
  if (word.empty()) return base::fail("response_format must contain a supported type");
  // Plain text adds no word, exactly as if response_format had been left out.
  if (word == "text") return needed;
  if (word == "json_object" || word == "json_schema") {
    needed.push_back(word);
    return needed;
  }
  return base::fail("response_format type " + base::quote(word) + " is not supported");
}

}  // namespace tovrel::protocol
