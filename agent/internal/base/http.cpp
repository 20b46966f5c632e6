/*
 * Runs a request on the calling thread over libcurl and follows a redirect only when the request's
 * rule accepts it. A call takes a pooled handle, runs one transfer per hop, and between hops
 * rewrites the method, headers and URL for the next. The handle returns to the pool after a
 * complete final answer; on a failure it is destroyed with its connections. The idle handles and
 * the CA bundle are shared between threads and guarded by a mutex, while the state of a transfer
 * belongs to its call.
 */
#include "agent/internal/base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent/internal/base/http_transfer.h"
#include "agent/internal/base/text.h"

namespace tovrel::base {
namespace {

using namespace httpdetail;

// Bounds the idle pool, not the requests in flight: when 17 requests end together, 16 handles are
// kept and the last one is destroyed.
constexpr size_t kMaxIdleHandles = 16;

// Go's isDomainOrSubdomain: whether sensitive headers may follow a redirect from parent to sub.
bool isDomainOrSubdomain(std::string sub, std::string parent) {
  sub = toLowerASCII(sub);
  parent = toLowerASCII(parent);
  if (sub == parent) return true;
  // A colon or percent sign means an IPv6 literal or a zone, where a common suffix says nothing
  // about domains; only the exact match above counts.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  // The dot check keeps lookalikes out: for the parent "example.com" (11 characters),
  // "api.example.com" has a dot at index 15-11-1 = 3, while "badexample.com" has a "d" at index 2.
  return sub.size() > parent.size() && hasSuffix(sub, parent) && sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Www-Authenticate") ||
         equalFold(name, "Cookie") || equalFold(name, "Cookie2");
}

// Resolves a Location value against the URL it came from; the absolute URL text.
Result<std::string> resolveReference(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("out of memory");
  std::string out;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &text, 0);
  // Copied before curl_free, as curl owns the text. When an earlier step failed, text is still
  // null and freeing it does nothing.
  if (rc == CURLUE_OK) out = text;
  curl_free(text);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return out;
}

std::string formatDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  // Adding 1000 keeps the leading zeros of the fraction: 1050 ms leaves 50, which becomes "1050",
  // then "050", then "05", giving "1.05s" instead of "1.5s".
  std::string frac = std::to_string(ms % 1000 + 1000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

// A multi handle, which keeps the connections between requests, and the easy handle of the
// current transfer.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : HttpClient(std::move(options)) { globalInit(); }

  Result<HttpResponse> perform(const Context& ctx, const HttpRequest& request) override {
    std::optional<Clock::time_point> deadline;
    // One point in time for the whole request: reading the CA bundle and all hops share it, so a
    // redirect does not start the limit anew.
    if (options_.timeout.count() > 0) deadline = Clock::now() + options_.timeout;
    // Held until perform returns, because the transfers get only a raw pointer to the text.
    std::shared_ptr<const std::string> caPem;
    if (!options_.caFile.empty()) caPem = TOVREL_TRY(trustBundle());

    std::unique_ptr<Handle> handle = acquire();
    if (!handle) return fail(errorPrefix(request.method, request.url) + ": cannot create a transfer");
    // Errors keep naming the caller's method even after a redirect has turned the hop into a GET.
    const std::string opWord = request.method.empty() ? "GET" : request.method;
    Hop hop = firstHop(request);
    bool dropSensitive = false;
    for (int made = 1;; ++made) {
      Transfer t;
      t.ctx = &ctx;
      t.request = &request;
      t.mayFollow = static_cast<bool>(request.redirectRule);
      t.loopbackOnly = options_.loopbackOnly;
      auto done = transfer(ctx, *handle, hop, t, deadline, caPem.get(), opWord);
      if (!done) {
        // A failed transfer may leave the handle's connections in any state; drop them.
        return std::unexpected(done.error());
      }
      if (!t.following) {
        // The only way back into the pool. A refused or unparsable redirect also destroys the
        // handle on return.
        release(std::move(handle));
        HttpResponse response;
        response.status = t.status;
        response.headers = std::move(t.headers);
        response.body = std::move(t.body);
        response.effectiveUrl = hop.url;
        return response;
      }

      const std::string location = headerValue(t.headers, "Location");
      auto next = resolveReference(hop.url, location);
      if (!next) {
        return fail(errorPrefix(opWord, hop.url) + ": failed to parse Location header " + quote(location) +
                    ": " + next.error().text());
      }
      auto nextUrl = parseUrl(*next);
      if (!nextUrl) return failWrap(errorPrefix(opWord, location), nextUrl.error());
      // The rule is asked before the count is checked, so for a redirect beyond the limit the
      // rule's own error wins.
      if (auto st = request.redirectRule(*nextUrl); !st)
        return failWrap(errorPrefix(opWord, location), st.error());
      // made counts transfers, the first included: with maxRedirects 10 the redirect answered by
      // the 11th transfer fails, and with 0 the very first one does.
      if (made > request.maxRedirects) {
        return fail(errorPrefix(opWord, location) + ": stopped after " +
                    std::to_string(request.maxRedirects) + " redirects");
      }
      // 301/302/303 continue without the body, other methods than HEAD as GET; 307/308 repeat
      // the request as it was.
      if (t.status == 301 || t.status == 302 || t.status == 303) {
        if (hop.method != "HEAD") hop.method = "GET";
        if (hop.body != nullptr) {
          hop.body = nullptr;
          std::erase_if(hop.headers, [](const auto& h) {
            return equalFold(h.first, "Content-Type") || equalFold(h.first, "Content-Length");
          });
        }
      }
      auto prevUrl = parseUrl(hop.url);
      // Each hop is compared with the one before it. The headers are erased from the hop itself,
      // so a chain that leaves a host and comes back does not send them again.
      if (!prevUrl || !isDomainOrSubdomain(nextUrl->hostname(), prevUrl->hostname())) dropSensitive = true;
      if (dropSensitive) std::erase_if(hop.headers, [](const auto& h) { return isSensitiveHeader(h.first); });
      hop.url = *next;
    }
  }

 private:
  // Runs one hop by alternating curl_multi_perform and curl_multi_poll until curl reports the end,
  // the context ends or the transfer stalls. Once added, the easy handle is removed from the multi
  // handle on every way out, so the next hop or request finds the multi handle free.
  Status transfer(const Context& ctx, Handle& h, const Hop& hop, Transfer& t,
                  std::optional<Clock::time_point> deadline, const std::string* caPem,
                  const std::string& opWord) {
    const std::string prefix = errorPrefix(opWord, hop.url);
    if (ctx.done()) return failWrap(prefix, ctx.errOrCanceled());

    // Every transfer (each hop too) runs on a fresh easy handle: libcurl 7.88 keeps a pointer to
    // the last header of a handle's previous response, and a response that opens with a folded
    // line is unfolded into it after it was freed. The connections stay with the multi handle.
    CURL* e = curl_easy_init();
    if (e == nullptr) return fail(prefix + ": cannot create a transfer");
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    // Handed to h before the setup, which may return early; Handle's destructor then frees it.
    h.easy = e;
    EasySetup setup;
    TOVREL_TRYV(setupEasy(e, options_, hop, t, setup, deadline, caPem, prefix));

    if (curl_multi_add_handle(h.multi, e) != CURLM_OK) return fail(prefix + ": cannot start the transfer");
    std::optional<CURLcode> result;
    bool canceled = false;
    bool stalled = false;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(h.multi, e);
        return fail(prefix + ": " + curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
        // The code is copied out because msg does not survive curl_multi_remove_handle.
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
      // Checked before the context, so an answer that completed in the same round as a
      // cancellation is still returned.
      if (result) break;
      if (ctx.done()) {
        canceled = true;
        break;
      }
      int waitMs = 1000;
      if (t.request->stallTimeout.count() > 0) {
        auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.lastProgress);
        if (idle >= t.request->stallTimeout) {
          stalled = true;
          break;
        }
        // idle is cut down to whole milliseconds, so one more is added to wake past the limit:
        // with a 500 ms limit and 200 ms idle the wait is 301 ms. Longer waits are capped at 1000
        // ms.
        waitMs = static_cast<int>(std::min<long long>(waitMs, (t.request->stallTimeout - idle).count() + 1));
      }
      // The context's descriptor is polled along with curl's sockets, so a cancellation need not
      // wait for waitMs to pass.
      curl_waitfd extra{ctx.fd(), CURL_WAIT_POLLIN, 0};
      mc = curl_multi_poll(h.multi, &extra, 1, waitMs, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(h.multi, e);
        return fail(prefix + ": " + curl_multi_strerror(mc));
      }
    }
    curl_multi_remove_handle(h.multi, e);

    // Comes first because an error from a callback makes curl abort too, and curl's own code would
    // hide the cause.
    if (t.callbackError) return std::unexpected(*t.callbackError);
    if (canceled || (result && *result != CURLE_OK && ctx.done()))
      return failWrap(prefix, ctx.errOrCanceled());
    if (stalled && !t.refusedPeer)
      return fail(prefix + ": connection stalled: no data for " + formatDuration(t.request->stallTimeout));
    // result is empty here only when a stall met a refused peer, which is left to transferOutcome
    // to report from t.
    return transferOutcome(e, t, result.value_or(CURLE_OK), setup, prefix);
  }

  // The system CA bundle followed by caFile, read once.
  Result<std::shared_ptr<const std::string>> trustBundle() {
    // Held during the read, so that requests starting together read the files once. A failed read
    // stores nothing, and the next request tries again.
    std::lock_guard lock(mu_);
    if (trust_) return trust_;
    trust_ = TOVREL_TRY(readTrustBundle(options_.caFile));
    return trust_;
  }

  // Takes the handle released last, whose connections are the likeliest to be still open; null
  // when curl cannot create a new one.
  std::unique_ptr<Handle> acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi = curl_multi_init();
    if (h->multi == nullptr) return nullptr;
    return h;
  }

  // A handle beyond the limit is destroyed with the parameter, after the lock is gone, so closing
  // its connections holds up no other request.
  void release(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mu_
  std::shared_ptr<const std::string> trust_;   // guarded by mu_
};

}  // namespace

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

// An absent header and one with an empty value look the same to the caller.
std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

bool isIPLiteral(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  // inet_pton needs a terminated string, which a view does not promise. The 16 bytes hold either
  // family.
  std::string s(text);
  unsigned char addr[16];
  return inet_pton(AF_INET, s.c_str(), addr) == 1 || inet_pton(AF_INET6, s.c_str(), addr) == 1;
}

// Judges literals only: a name such as "localhost" is not resolved and gives false.
bool isLoopbackIP(std::string_view literal) {
  if (literal.empty() || literal.size() > 63) return false;
  std::string s(literal);
  unsigned char a4[4];
  if (inet_pton(AF_INET, s.c_str(), a4) == 1) return a4[0] == 127;
  unsigned char a6[16];
  if (inet_pton(AF_INET6, s.c_str(), a6) != 1) return false;
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a6, kLoopback, 16) == 0) return true;
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a6, kMappedPrefix, 12) == 0 && a6[12] == 127;
}

}  // namespace tovrel::base
