// The libcurl transfer that both HTTP clients of base drive (HttpClient's blocking perform and
// HttpLoop's event loop): one hop's easy-handle settings with the client rules (no redirects
// followed by curl, TLS verified, no proxy unless asked, loopback-only peers), the callbacks that
// collect the status, headers and body, and the text of a transfer's outcome.
// Internal to base. A Transfer belongs to one transfer on one thread.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"

namespace tovrel::base::httpdetail {

inline constexpr std::string_view kNotLoopback = "backend hostname did not resolve to loopback";

void globalInit();
bool equalFold(std::string_view a, std::string_view b);
// "Get \"<url>\"", the prefix of every transfer error (any password in the URL redacted).
std::string errorPrefix(std::string_view method, std::string_view url);

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// One request of a chain of redirects.
struct Hop {
  std::string method;
  std::string url;
  HttpHeaders headers;
  const std::string* body = nullptr;  // null: no body
};

// The first hop of a request: the method upper-cased, a body for the methods that always carry one.
Hop firstHop(const HttpRequest& request);

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
  const Context* ctx = nullptr;  // null: ended by its owner instead (HttpLoop)
  CURL* easy = nullptr;          // the handle of the hop under way
  const HttpRequest* request = nullptr;
  std::string prefix;      // of the hop's errors
  bool mayFollow = false;  // a redirect answer of this hop will be followed
  // Asked before each piece of the body: false pauses the transfer with the piece kept by curl.
  std::function<bool()> mayTake;
  bool paused = false;

  long status = 0;
  HttpHeaders headers;
  bool final = false;      // the final header block has been seen
  bool following = false;  // this answer is a redirect we follow: its body is dropped
  std::string body;
  std::optional<Error> callbackError;
  bool refusedPeer = false;
  bool loopbackOnly = false;
  Clock::time_point lastProgress = Clock::now();
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;

  // The final answer's status and headers to the request; false ends the transfer with
  // callbackError: a status outside 100-599 (no HTTP status: a peer that sends one speaks no
  // HTTP the agent can pass on), or the request's own refusal.
  bool deliverHeaders();
};

// What the easy handle points to while one hop runs.
struct EasySetup {
  Slist connectTo;
  Slist headers;
  std::string tlsHost;
  curl_blob caBlob{};
  char errorText[CURL_ERROR_SIZE] = {0};
};

// Resets the easy handle and sets it up for the hop with the client's options; t and s must stay
// where they are until the transfer ends. Fails with the prefix and the cause when a
// loopback-only client's host has no loopback address.
Status setupEasy(CURL* e, const HttpClientOptions& options, const Hop& hop, Transfer& t, EasySetup& s,
                 std::optional<Clock::time_point> deadline, const std::string* caPem,
                 const std::string& prefix);

// The outcome of a transfer that curl reported done with result (after the callbacks' errors and
// cancellation, which the caller checks first): a refused peer, curl's error, or success.
Status transferOutcome(CURL* e, Transfer& t, CURLcode result, const EasySetup& s, const std::string& prefix);

// The system CA bundle followed by the file's certificates.
Result<std::shared_ptr<const std::string>> readTrustBundle(const std::string& caFile);

}  // namespace tovrel::base::httpdetail
