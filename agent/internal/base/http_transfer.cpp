/*
 * Sets up a libcurl easy handle for one HTTP hop and turns what curl reports into status, headers,
 * body and error text. firstHop derives the hop from a request, setupEasy applies the client rules
 * and registers the callbacks, and transferOutcome words the result after the run. The callbacks
 * share one Transfer: header lines fill it, the blank line after the final block calls
 * deliverHeaders, and body pieces then go to onBody or collect in memory. A callback stops curl
 * through its return value, leaving the cause in callbackError or refusedPeer unless the context
 * ended.
 */
#include "agent/internal/base/http_transfer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tovrel::base::httpdetail {
namespace {

constexpr size_t kMaxCaFileBytes = 16u << 20;

// The hosts that never go through the environment's proxy: its own no_proxy list, then localhost
// and the loopback ranges.
std::string noProxyList() {
  std::string list;
  // The lower-case variable wins, and an empty one counts as unset, so the other is still tried.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  // curl takes "*" as a wildcard only when it is the whole list, so nothing may be appended to it.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  // The size test must come first, since this form of std::equal reads as many characters from b
  // as a has. The casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void globalInit() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished initialising libcurl.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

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
  // Ending the authority at the first of these characters keeps an "@" in the path or query from
  // being taken for the end of the credentials.
  size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  // The last "@" ends the credentials, so a password that itself contains "@" is covered whole.
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, authStart + colon)) + ":***" + std::string(url.substr(authStart + at));
}

}  // namespace

std::string errorPrefix(std::string_view method, std::string_view url) {
  return methodWord(method) + " " + quote(redactedUrl(url));
}

namespace {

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
  // A literal address is judged as it stands, without a resolver call.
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

void slistAppend(Slist& list, const std::string& item) {
  curl_slist* next = curl_slist_append(list.get(), item.c_str());
  // curl returns the head of the list, which is the old pointer when the list was not empty.
  // Ownership is therefore released before the reset, or the list just extended would be freed. On
  // null the old list stays owned.
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastProgress = Clock::now();
  if (t->final) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line starts a new header block, so the fields of an interim answer are dropped
  // before the next answer's are collected.
  if (line.substr(0, 5) == "HTTP/") {
    t->headers.clear();
    auto sp = line.find(' ');
    // "HTTP/1.1 404 Not Found" gives the three characters "404". They are copied because strtol
    // needs a terminated string and curl's data has no terminator.
    t->status = sp == std::string_view::npos
                    ? 0
                    : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return n;
  }
  if (line.empty()) {
    if (t->status < 200) return n;  // an interim answer such as 103
    t->final = true;
    // Any return value other than n makes curl abort; the reason is then in callbackError.
    return t->deliverHeaders() ? n : 0;
  }
  // A line starting with a blank continues the previous field, joined by one space: "X: a"
  // followed by "  b" is kept as "a b".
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
  if (!t->final) {
    // curl ended the header block on a line that it did not hand on as a blank one (a bare
    // carriage return): the answer's status is the one curl read.
    if (t->easy != nullptr) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
    t->final = true;
    if (!t->deliverHeaders()) return 0;
  }
  // The bytes are reported as taken so that the transfer ends normally instead of with a write
  // error.
  if (t->following) return n;
  if (t->ctx != nullptr && t->ctx->done()) return 0;
  // curl hands over the same piece again after a pause, so nothing of it may be consumed before
  // this point. The headers are not delivered twice, because final is already set.
  if (t->mayTake && !t->mayTake()) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const HttpRequest& req = *t->request;
  if (req.onBody) {
    // The lower bound of 1 keeps the loop advancing when bufferSize is 0. With a bufferSize of
    // 1000, 2500 bytes arrive as 1000, 1000 and 500.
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
  // Checked before appending, so the stored body never passes the limit; a body of exactly
  // maxBodyBytes is accepted.
  if (t->body.size() + n > req.maxBodyBytes) {
    t->callbackError = Error("response body exceeds " + std::to_string(req.maxBodyBytes) + " bytes");
    return 0;
  }
  t->body.append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // curl also calls this while nothing moves, so lastProgress advances only when a counter
  // changed. A non-zero return aborts the transfer.
  if (dlnow != t->lastDown || ulnow != t->lastUp) {
    t->lastDown = dlnow;
    t->lastUp = ulnow;
    t->lastProgress = Clock::now();
  }
  return t->ctx != nullptr && t->ctx->done() ? 1 : 0;
}

// The host of a TLS connection is checked again in OpenSSL's chain verification, against the
// certificate's subject alternative names only: libcurl's own check falls back to the subject's
// common name when a certificate has no such names, which current TLS clients refuse.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  const std::string& host = *static_cast<const std::string*>(user);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(sslContext));
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // Addresses and names are matched against different kinds of certificate entry, so an IP literal
  // must not be set as a host name.
  const int set = isIPLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                    : X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
  // A host that could not be set fails the connection instead of letting it go on without this
  // check.
  return set == 1 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  // This looks at the address curl is really about to dial, behind the choice made in setupEasy.
  // refusedPeer lets transferOutcome name the cause, where curl would report just a failed
  // connection.
  if (t->loopbackOnly && !sockaddrIsLoopback(&address->addr)) {
    t->refusedPeer = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

bool Transfer::deliverHeaders() {
  if (status < 100 || status > 599) {
    callbackError = Error(prefix + ": invalid HTTP status code " + std::to_string(status));
    return false;
  }
  // A redirect status without a Location cannot be followed, so it is delivered like an ordinary
  // answer.
  following = mayFollow && isRedirectStatus(status) && !headerValue(headers, "Location").empty();
  // A redirect that will be followed is kept from onResponse, which sees the answer that ends the
  // chain.
  if (following || !request->onResponse) return true;
  auto st = request->onResponse(status, headers);
  if (!st) {
    callbackError = st.error();
    return false;
  }
  return true;
}

Hop firstHop(const HttpRequest& request) {
  const std::string opWord = request.method.empty() ? "GET" : request.method;
  // hop.body points into the request, which must outlive the hop. An empty body becomes null, so a
  // plain GET sends none, while a GET with a body keeps it.
  Hop hop{toUpperASCII(opWord), request.url, request.headers, request.body.empty() ? nullptr : &request.body};
  // These always carry a body, if only "Content-Length: 0".
  if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") hop.body = &request.body;
  return hop;
}

Status setupEasy(CURL* e, const HttpClientOptions& options, const Hop& hop, Transfer& t, EasySetup& s,
                 std::optional<Clock::time_point> deadline, const std::string* caPem,
                 const std::string& prefix) {
  if (options.loopbackOnly) {
    auto url = parseUrl(hop.url);
    if (!url) return failWrap(prefix, url.error());
    auto addr = resolveLoopback(url->hostname());
    if (!addr) return failWrap(prefix, addr.error());
    // Any host and port of this request connects to the address checked here.
    std::string target = addr->find(':') != std::string::npos ? "[" + *addr + "]" : *addr;
    slistAppend(s.connectTo, "::" + target + ":");
  }
  // Clears the options of an earlier hop but keeps the handle's live connections. It has to
  // precede every option set below.
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errorText);
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (options.environmentProxy && !options.loopbackOnly) {
    // libcurl reads the proxy variables itself; the exemption list is ours, so that loopback
    // peers never go through a proxy.
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxyList().c_str());
  } else {
    // An empty proxy string, unlike an unset option, makes curl ignore the proxy variables of the
    // environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const auto hopUrl = parseUrl(hop.url);
  s.tlsHost = hopUrl ? hopUrl->hostname() : std::string();
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSslContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &s.tlsHost);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->capath != nullptr) curl_easy_setopt(e, CURLOPT_CAPATH, info->capath);
  if (caPem != nullptr) {
    // curl reads no CAINFO file once a blob is set, so the blob holds the system bundle too.
    s.caBlob = curl_blob{const_cast<char*>(caPem->data()), caPem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &s.caBlob);
  } else if (info->cainfo != nullptr) {
    curl_easy_setopt(e, CURLOPT_CAINFO, info->cainfo);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // Zero would mean no timeout to curl, so a deadline already passed, say by 20 ms, becomes 1
    // ms.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  if (!options.keepAlive) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (s.connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, s.connectTo.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  t.easy = e;
  t.prefix = prefix;
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // curl calls the progress function only when this is 0; cancellation of an idle transfer depends
  // on it.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  const long bufferSize =
      static_cast<long>(std::clamp<size_t>(t.request->bufferSize, 1024, CURL_MAX_READ_SIZE));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, bufferSize);

  if (hop.method == "HEAD") {
    // Without this curl would wait for the body that a HEAD answer announces but does not send.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && hop.body == nullptr) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Setting POSTFIELDS already makes the request a POST, so only other methods need their name
    // put in.
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (hop.body != nullptr) {
      // The explicit size lets the body hold zero bytes. curl does not copy the data, so the
      // string must outlive the transfer.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body->data());
    }
  }

  // curl takes "Name:" with no value as an order to drop the header; "Name;" is its form for
  // sending one that is empty.
  for (const auto& [name, value] : hop.headers)
    slistAppend(s.headers, value.empty() ? name + ";" : name + ": " + value);
  // curl's own additions that Go's client does not make.
  if (headerValue(hop.headers, "Expect").empty()) slistAppend(s.headers, "Expect:");
  // Otherwise curl would label a body set through POSTFIELDS as a URL-encoded form.
  if (headerValue(hop.headers, "Content-Type").empty()) slistAppend(s.headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.headers.get());
  return {};
}

Status transferOutcome(CURL* e, Transfer& t, CURLcode result, const EasySetup& s, const std::string& prefix) {
  // Tested before the result, because curl sees a refused socket merely as a connection error.
  if (t.refusedPeer) return fail(prefix + ": " + std::string(kNotLoopback));
  if (result != CURLE_OK) {
    // curl does not fill the buffer for every failure, hence the general text as a fallback.
    std::string text = s.errorText[0] != '\0' ? s.errorText : curl_easy_strerror(result);
    return fail(prefix + ": " + text);
  }
  if (!t.final) {
    // A response without a header block (should not happen with HTTP/1.1).
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
    t.final = true;
    // deliverHeaders sets callbackError whenever it returns false, so the dereference holds.
    if (!t.deliverHeaders()) return std::unexpected(*t.callbackError);
  }
  return {};
}

Result<std::shared_ptr<const std::string>> readTrustBundle(const std::string& caFile) {
  auto extra = readFileBounded(caFile, kMaxCaFileBytes);
  if (!extra) return failWrap("read CA file", extra.error());
  std::string bundle;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->cainfo != nullptr) {
    // An unreadable system bundle is skipped, leaving the file's certificates alone. The newline
    // keeps a bundle without a final line break from running into the next certificate's BEGIN
    // line.
    if (auto system = readFileBounded(info->cainfo, kMaxCaFileBytes)) bundle = std::move(*system) + "\n";
  }
  bundle += *extra;
  return std::make_shared<const std::string>(std::move(bundle));
}

}  // namespace tovrel::base::httpdetail
