// What a chat-completion request body needs of the serving model: "streaming", "tools" and the
// response-format word, read from `stream`, `tools` and `response_format` only. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"

namespace tovrel::protocol {

// In the order "streaming", "tools", then "json_object" or "json_schema". Errors:
// "request body must be valid JSON", "tools must be an array",
// "response_format must contain a supported type", "response_format type %q is not supported".
base::Result<std::vector<std::string>> RequiredChatCapabilities(std::string_view body);

}  // namespace tovrel::protocol
