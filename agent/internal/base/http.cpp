#include "agent/internal/base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tovrel::base {
namespace {

constexpr std::string_view kNotLoopback = "backend hostname did not resolve to loopback";
constexpr size_t kMaxIdleHandles = 16;
constexpr size_t kMaxCaFileBytes = 16u << 20;

// The hosts that never go through the environment's proxy: its own no_proxy list, then localhost
// and the loopback ranges.
std::string noProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The method as Go's client names it in errors: "GET" -> "Get".
std::string methodWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string word = toLowerASCII(method);
  word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
  return word;
}

// The URL for an error text, with any password replaced by "***".
std::string redactedUrl(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t authStart = scheme + 3;
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, authStart + colon)) + ":***" + std::string(url.substr(authStart + at));
}

// "Get \"<url>\"", the prefix of every transfer error.
std::string errorPrefix(std::string_view method, std::string_view url) {
  return methodWord(method) + " " + quote(redactedUrl(url));
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Go's isDomainOrSubdomain: whether sensitive headers may follow a redirect from parent to sub.
bool isDomainOrSubdomain(std::string sub, std::string parent) {
  sub = toLowerASCII(sub);
  parent = toLowerASCII(parent);
  if (sub == parent) return true;
  if (sub.find_first_of(":%") != std::string::npos) return false;
  return sub.size() > parent.size() && hasSuffix(sub, parent) && sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Www-Authenticate") ||
         equalFold(name, "Cookie") || equalFold(name, "Cookie2");
}

bool sockaddrIsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    char text[INET6_ADDRSTRLEN];
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return false;
    return isLoopbackIP(text);
  }
  return false;
}

// The loopback address to dial for a host name, or an error when it has none.
Result<std::string> resolveLoopback(const std::string& hostname) {
  if (isIPLiteral(hostname)) {
    if (!isLoopbackIP(hostname)) return fail(std::string(kNotLoopback));
    return hostname;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(hostname.c_str(), nullptr, &hints, &list) != 0) return fail(std::string(kNotLoopback));
  std::string found;
  for (addrinfo* ai = list; ai != nullptr && found.empty(); ai = ai->ai_next) {
    if (!sockaddrIsLoopback(ai->ai_addr)) continue;
    char text[INET6_ADDRSTRLEN];
    const void* addr =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeaddrinfo(list);
  if (found.empty()) return fail(std::string(kNotLoopback));
  return found;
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
  std::string frac = std::to_string(ms % 1000 + 1000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

void slistAppend(Slist& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

// A multi handle with its easy handle; the multi keeps the connection cache, so reusing the pair
// reuses connections.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// One request of a chain of redirects.
struct Hop {
  std::string method;
  std::string url;
  HttpHeaders headers;
  const std::string* body = nullptr;  // null: no body
};

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
  const Context* ctx = nullptr;
  const HttpRequest* request = nullptr;
  bool mayFollow = false;  // a redirect answer of this hop will be followed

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

  bool deliverHeaders() {
    following = mayFollow && isRedirectStatus(status) && !headerValue(headers, "Location").empty();
    if (following || !request->onResponse) return true;
    auto st = request->onResponse(status, headers);
    if (!st) {
      callbackError = st.error();
      return false;
    }
    return true;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastProgress = Clock::now();
  if (t->final) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos
                    ? 0
                    : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return n;
  }
  if (line.empty()) {
    if (t->status < 200) return n;  // an interim answer such as 103
    t->final = true;
    return t->deliverHeaders() ? n : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    t->headers.back().second += " " + trimSpace(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->headers.emplace_back(std::string(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastProgress = Clock::now();
  if (t->following) return n;
  if (t->ctx->done()) return 0;
  const HttpRequest& req = *t->request;
  if (req.onBody) {
    const size_t piece = std::max<size_t>(req.bufferSize, 1);
    for (size_t off = 0; off < n; off += piece) {
      auto st = req.onBody(std::string_view(data + off, std::min(piece, n - off)));
      if (!st) {
        t->callbackError = st.error();
        return 0;
      }
    }
    return n;
  }
  if (t->body.size() + n > req.maxBodyBytes) {
    t->callbackError = Error("response body exceeds " + std::to_string(req.maxBodyBytes) + " bytes");
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->lastDown || ulnow != t->lastUp) {
    t->lastDown = dlnow;
    t->lastUp = ulnow;
    t->lastProgress = Clock::now();
  }
  return t->ctx->done() ? 1 : 0;
}

// The host of a TLS connection is checked again in OpenSSL's chain verification, against the
// certificate's subject alternative names only: libcurl's own check falls back to the subject's
// common name when a certificate has no such names, which current TLS clients refuse.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  const std::string& host = *static_cast<const std::string*>(user);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(sslContext));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const int set = isIPLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
  return set == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (t->loopbackOnly && !sockaddrIsLoopback(&address->addr)) {
    t->refusedPeer = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(HttpClientOptions options) : HttpClient(std::move(options)) { globalInit(); }

  Result<HttpResponse> perform(const Context& ctx, const HttpRequest& request) override {
    std::optional<Clock::time_point> deadline;
    if (options_.timeout.count() > 0) deadline = Clock::now() + options_.timeout;
    std::shared_ptr<const std::string> caPem;
    if (!options_.caFile.empty()) caPem = TOVREL_TRY(trustBundle());

    std::unique_ptr<Handle> handle = acquire();
    if (!handle) return fail(errorPrefix(request.method, request.url) + ": cannot create a transfer");
    const std::string opWord = request.method.empty() ? "GET" : request.method;
    Hop hop{toUpperASCII(opWord), request.url, request.headers,
            request.body.empty() ? nullptr : &request.body};
    // These always carry a body, if only "Content-Length: 0".
    if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") hop.body = &request.body;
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
      if (auto st = request.redirectRule(*nextUrl); !st)
        return failWrap(errorPrefix(opWord, location), st.error());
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
      if (!prevUrl || !isDomainOrSubdomain(nextUrl->hostname(), prevUrl->hostname())) dropSensitive = true;
      if (dropSensitive) std::erase_if(hop.headers, [](const auto& h) { return isSensitiveHeader(h.first); });
      hop.url = *next;
    }
  }

 private:
  Status transfer(const Context& ctx, Handle& h, const Hop& hop, Transfer& t,
                  std::optional<Clock::time_point> deadline, const std::string* caPem,
                  const std::string& opWord) {
    const std::string prefix = errorPrefix(opWord, hop.url);
    if (ctx.done()) return failWrap(prefix, ctx.errOrCanceled());

    Slist connectTo;
    if (options_.loopbackOnly) {
      auto url = parseUrl(hop.url);
      if (!url) return failWrap(prefix, url.error());
      auto addr = resolveLoopback(url->hostname());
      if (!addr) return failWrap(prefix, addr.error());
      // Any host and port of this request connects to the address checked here.
      std::string target = addr->find(':') != std::string::npos ? "[" + *addr + "]" : *addr;
      slistAppend(connectTo, "::" + target + ":");
    }

    CURL* e = h.easy;
    curl_easy_reset(e);
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (options_.environmentProxy && !options_.loopbackOnly) {
      // libcurl reads the proxy variables itself; the exemption list is ours, so that loopback
      // peers never go through a proxy.
      curl_easy_setopt(e, CURLOPT_NOPROXY, noProxyList().c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto hopUrl = parseUrl(hop.url);
    const std::string tlsHost = hopUrl ? hopUrl->hostname() : std::string();
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &tlsHost);
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->capath != nullptr) curl_easy_setopt(e, CURLOPT_CAPATH, info->capath);
    curl_blob caBlob{};
    if (caPem != nullptr) {
      // curl reads no CAINFO file once a blob is set, so the blob holds the system bundle too.
      caBlob = curl_blob{const_cast<char*>(caPem->data()), caPem->size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &caBlob);
    } else if (info->cainfo != nullptr) {
      curl_easy_setopt(e, CURLOPT_CAINFO, info->cainfo);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }
    if (!options_.keepAlive) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    const long bufferSize =
        static_cast<long>(std::clamp<size_t>(t.request->bufferSize, 1024, CURL_MAX_READ_SIZE));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, bufferSize);

    if (hop.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hop.method == "GET" && hop.body == nullptr) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
      if (hop.body != nullptr) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body->data());
      }
    }

    Slist headers;
    for (const auto& [name, value] : hop.headers)
      slistAppend(headers, value.empty() ? name + ";" : name + ": " + value);
    // curl's own additions that Go's client does not make.
    if (headerValue(hop.headers, "Expect").empty()) slistAppend(headers, "Expect:");
    if (headerValue(hop.headers, "Content-Type").empty()) slistAppend(headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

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
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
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
        waitMs = static_cast<int>(std::min<long long>(waitMs, (t.request->stallTimeout - idle).count() + 1));
      }
      curl_waitfd extra{ctx.fd(), CURL_WAIT_POLLIN, 0};
      mc = curl_multi_poll(h.multi, &extra, 1, waitMs, nullptr);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(h.multi, e);
        return fail(prefix + ": " + curl_multi_strerror(mc));
      }
    }
    curl_multi_remove_handle(h.multi, e);

    if (t.callbackError) return std::unexpected(*t.callbackError);
    if (canceled || (result && *result != CURLE_OK && ctx.done()))
      return failWrap(prefix, ctx.errOrCanceled());
    if (t.refusedPeer) return fail(prefix + ": " + std::string(kNotLoopback));
    if (stalled)
      return fail(prefix + ": connection stalled: no data for " + formatDuration(t.request->stallTimeout));
    if (*result != CURLE_OK) {
      std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(*result);
      return fail(prefix + ": " + text);
    }
    if (!t.final) {
      // A response without a header block (should not happen with HTTP/1.1).
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
      t.final = true;
      if (!t.deliverHeaders()) return std::unexpected(*t.callbackError);
    }
    return {};
  }

  // The system CA bundle followed by caFile, read once.
  Result<std::shared_ptr<const std::string>> trustBundle() {
    std::lock_guard lock(mu_);
    if (trust_) return trust_;
    auto extra = readFileBounded(options_.caFile, kMaxCaFileBytes);
    if (!extra) return failWrap("read CA file", extra.error());
    std::string bundle;
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info->cainfo != nullptr) {
      if (auto system = readFileBounded(info->cainfo, kMaxCaFileBytes)) bundle = std::move(*system) + "\n";
    }
    bundle += *extra;
    trust_ = std::make_shared<const std::string>(std::move(bundle));
    return trust_;
  }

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
    h->easy = curl_easy_init();
    if (h->multi == nullptr || h->easy == nullptr) return nullptr;
    return h;
  }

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

std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return "";
}

bool isIPLiteral(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  std::string s(text);
  unsigned char addr[16];
  return inet_pton(AF_INET, s.c_str(), addr) == 1 || inet_pton(AF_INET6, s.c_str(), addr) == 1;
}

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
