// What the agent relies on of the inference engine (`llama-server`) and of any OpenAI-compatible
// server it talks to: command-line words, paths, headers and the answer fields it reads. Kept in
// one place so that the engine stand-ins of the tests and the real server answer alike.
// Constants only; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tovrel::provider::engineserver {

// ---- command line ----
inline constexpr std::string_view kVersionFlag = "--version";  // prints "version: <text>"
inline constexpr std::string_view kVersionLinePrefix = "version:";
inline constexpr std::string_view kListDevicesFlag =
    "--list-devices";  // "<Id>: <name> (<n> MiB, <m> MiB free)"
inline constexpr std::string_view kApiKeyEnvironment = "LLAMA_API_KEY";

// ---- HTTP ----
// The API lives under this path of the server's port ("http://127.0.0.1:<port>/v1").
inline constexpr std::string_view kAPIBasePath = "/v1";
// At the root of the port, not under the API path: 200 once the model is loaded, 503 before.
inline constexpr std::string_view kHealthPath = "/health";
// Under the API path.
inline constexpr std::string_view kModelsPath = "/models";
inline constexpr std::string_view kChatCompletionsPath = "/chat/completions";
inline constexpr std::string_view kCompletionsPath = "/completions";

inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
inline constexpr std::string_view kContentTypeHeader = "Content-Type";
inline constexpr std::string_view kJSONContentType = "application/json";
inline constexpr std::string_view kEventStreamContentType = "text/event-stream";

// "Bearer <key>".
inline std::string bearer(std::string_view apiKey) {
  return std::string(kBearerPrefix) + std::string(apiKey);
}

// ---- server-sent events of a streamed answer ----
inline constexpr std::string_view kSSEDataPrefix = "data:";
inline constexpr std::string_view kSSEDone = "[DONE]";

// ---- answer fields ----
// A model list: {"object":"list","data":[{"id":...}]}.
inline constexpr std::string_view kListObject = "list";
// The token counts of an answer: an OpenAI `usage` member, or the engine's own `timings` report
// with `prompt_n` and `predicted_n`, from which the agent builds a usage object with the three
// OpenAI counts below. `cache_n` counts the prompt tokens the engine took from its prompt cache,
// which `prompt_n` leaves out: the prompt's tokens are the two together.
inline constexpr std::string_view kUsageField = "usage";
inline constexpr std::string_view kTimingsField = "timings";
inline constexpr std::string_view kTimingsPromptTokens = "prompt_n";
inline constexpr std::string_view kTimingsCachedTokens = "cache_n";
inline constexpr std::string_view kTimingsPredictedTokens = "predicted_n";
inline constexpr std::string_view kUsageCompletionTokens = "completion_tokens";
inline constexpr std::string_view kUsagePromptTokens = "prompt_tokens";
inline constexpr std::string_view kUsageTotalTokens = "total_tokens";

}  // namespace tovrel::provider::engineserver
