// Small stateless helpers the agent shares across its parts: the keys of unlisted local models
// and of connected endpoints, a model file's display name, the first non-blank text and the web
// origin of the service from a gateway URL. Pure functions; thread-safe; none can fail.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::provider {

// "local_" and the first 12 bytes of the SHA-256 of the path's bytes in lower-case hex.
std::string localModelKey(std::string_view path);

// The offer key of a connected endpoint: "local_" and 24 hex digits of the SHA-256 over the
// service id, base URL, backend model, "context=<n>" and "capabilities=<a,b>", NUL-separated.
std::string connectorLocalOfferKey(const std::vector<std::string>& capabilities, std::string_view serviceID,
                                   std::string_view baseURL, std::string_view backendModel,
                                   int64_t contextSize);

// The file's base name without the path's extension: "a.b/qwen.Q4_K_M.gguf" gives "qwen.Q4_K_M".
std::string modelDisplayName(std::string_view path);

// The first text that is not blank, trimmed; "" when there is none.
std::string firstNonEmptyString(std::initializer_list<std::string_view> texts);
template <class... T>
std::string firstNonEmptyString(const T&... texts) {
  return firstNonEmptyString({std::string_view(texts)...});
}

// The web origin of the service for a gateway URL: ws/wss become http/https, the path is cut at
// "/internal/" and loses trailing slashes. "" for a URL that does not parse, has no host, has user
// information, a query or a fragment, or another scheme.
std::string pairingHTTPOrigin(std::string_view gatewayURL);

}  // namespace tovrel::provider
