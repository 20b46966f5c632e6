// The one HTTP client of the agent, over libcurl: streaming callbacks, per-request limits,
// cancellation from a Context (within 100 ms), redirects only through a caller's rule, TLS always
// verified, a proxy only where the options ask for the environment's, and a loopback-only mode
// that refuses any non-loopback peer.
// An HttpClient may be used from several threads at once; it keeps its own connection pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/url.h"

namespace tovrel::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header with this name ("" when absent).
std::string headerValue(const HttpHeaders& headers, std::string_view name);

struct HttpClientOptions {
  // Overall limit per request (0: none; the request's context still applies).
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  // Connect only to loopback addresses: an IP literal must be loopback; a host name is resolved
  // and its first loopback address is used; otherwise the request fails with
  // "backend hostname did not resolve to loopback".
  bool loopbackOnly = false;
  // Extra CA bundle file (tests with a local CA); the system store is used too.
  std::string caFile;
  // Keep connections alive between requests.
  bool keepAlive = true;
  // Use the proxy that the environment names (http_proxy, https_proxy, all_proxy and no_proxy,
  // either case); localhost and loopback addresses are always reached directly. Never with
  // loopbackOnly. Off: no proxy at all.
  bool environmentProxy = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Redirects: without a rule, 3xx responses are returned as they are. With one, each Location
  // (resolved against the current URL) is passed to the rule first; its failure ends the request
  // with that error. At most maxRedirects hops ("stopped after %d redirects").
  std::function<Status(const Url& next)> redirectRule;
  int maxRedirects = 10;
  // A stall: fewer than 1 byte per second for this long ends the request (0: off).
  std::chrono::milliseconds stallTimeout{0};
  // Streaming: called once with status and headers before any body byte (for the final
  // response after redirects). Returning an error aborts the request with that error.
  std::function<Status(long status, const HttpHeaders& headers)> onResponse;
  // Streaming: called for each piece of the body as it arrives (at most bufferSize bytes).
  // Without onBody the body is collected in HttpResponse::body up to maxBodyBytes (more fails
  // with "response body exceeds <n> bytes").
  std::function<Status(std::string_view piece)> onBody;
  size_t maxBodyBytes = 64u << 20;
  size_t bufferSize = size_t{32} * 1024;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;
  std::string body;          // empty when streamed
  std::string effectiveUrl;  // after redirects
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

class HttpClient {
 public:
  static std::shared_ptr<HttpClient> create(HttpClientOptions options = {});
  // A client for peers on the internet: the default limits and the environment's proxy.
  static std::shared_ptr<HttpClient> createForInternet() {
    HttpClientOptions options;
    options.environmentProxy = true;
    return create(options);
  }
  virtual ~HttpClient() = default;

  // Performs the request. Fails with the context's error when ctx ends first, with the
  // callbacks' errors, or with the transfer's error ("<METHOD> <url>: <cause>"); an answer whose
  // status is outside 100-599 is such a failure ("...: invalid HTTP status code 600"), before
  // onResponse.
  virtual Result<HttpResponse> perform(const Context& ctx, const HttpRequest& request) = 0;

  const HttpClientOptions& options() const { return options_; }

 protected:
  explicit HttpClient(HttpClientOptions o) : options_(std::move(o)) {}
  HttpClientOptions options_;
};

// Whether an address literal is loopback (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool isLoopbackIP(std::string_view literal);
// Whether the text is an IP literal (v4 or v6, without brackets).
bool isIPLiteral(std::string_view text);

}  // namespace tovrel::base
