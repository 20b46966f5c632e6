// Loopback endpoints: the URL rule for an OpenAI-compatible server on this computer, HTTP clients
// that connect only to loopback addresses and follow no redirect, the health check of a running
// server, the OpenAI model-list parser and random hex secrets. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/base/url.h"

namespace tovrel::provider {

// The checked URL, its host rewritten to the normalised "name:port" ("[name]:port" for IPv6).
base::Result<base::Url> validateLoopbackBackendURL(std::string_view text);

// A new client with the overall per-request limit (0: none); no redirects, no proxy, loopback only.
std::shared_ptr<base::HttpClient> loopbackHTTPClient(std::chrono::milliseconds limit);
// The same without an overall limit; keeps connections alive.
std::shared_ptr<base::HttpClient> loopbackInferenceHTTPClient();

base::Status CheckBackendHealth(const base::Context& ctx, std::string_view baseURL, std::string_view apiKey);

base::Result<std::vector<std::string>> parseOpenAIModelList(std::string_view body);

// 2n lower-case hex characters from the system's random source.
base::Result<std::string> randomSecret(size_t n);

}  // namespace tovrel::provider
