/*
 * Runs an HTTP/1.1 server on a loopback port with blocking I/O and a thread per connection, and
 * sends content with byte ranges. start() opens the listener and launches acceptLoop(), which
 * passes accepted sockets to connectionMain(); serve() then parses requests in turn, counts them,
 * looks up the handler and gives it a Writer. The Writer tracks how far the response has got, and
 * its finish() decides whether the loop takes another request. mu_ guards the state shared between
 * threads, while handlers run without it. Shutdown relies on stopFd_, which turns readable and
 * stays so, waking the accept loop and paused handlers.
 */
#include "agent/internal/testing/servers/http_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tovrel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using base::Error;
using base::HttpHeaders;

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// keep std::tolower defined for bytes above 127, which may be negative as plain char.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Looks at names only, so a header with an empty value counts as present; headerValue() alone
// could not tell that from an absent one.
bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

// Sends raw bytes on a plain or TLS stream.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool send(std::string_view bytes) = 0;
};

// Lets Writer stay a plain class: serve() wraps either stream type in this. The stream is borrowed
// and must outlive the object.
template <class Stream>
class StreamTransport final : public Transport {
 public:
  explicit StreamTransport(Stream& s) : stream_(s) {}
  bool send(std::string_view bytes) override {
    boost::system::error_code ec;
    // asio::write repeats partial sends until all bytes are out or an error occurs, so it blocks
    // while the peer does not read.
    asio::write(stream_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

 private:
  Stream& stream_;
};

// State of one response, used on the connection's thread. started_ is set when the head is built,
// ended_ when no more body may follow, and ok_ only goes from true to false. A call out of order,
// such as a second respond(), also clears ok_, so the connection is not reused.
class Writer final : public HttpResponseWriter {
 public:
  Writer(Transport& transport, int fd, int stopFd, bool head, bool keepAlive)
      : transport_(transport), fd_(fd), stopFd_(stopFd), head_(head), keepAlive_(keepAlive) {}

  bool respond(int status, std::string_view body, const HttpHeaders& headers) override {
    if (started_) return fail();
    HttpHeaders all = headers;
    // A Content-Length given by the handler wins over body.size().
    if (!hasHeader(all, "Content-Length") && bodyAllowed(status)) {
      all.emplace_back("Content-Length", std::to_string(body.size()));
    }
    std::string bytes = head(status, all);
    // HEAD announces the length but holds the bytes back; the client would read them as the start
    // of the next response.
    if (!head_ && bodyAllowed(status)) bytes.append(body);
    ended_ = true;
    return sendRaw(bytes);
  }

  bool begin(int status, const HttpHeaders& headers) override {
    if (started_) return fail();
    HttpHeaders all = headers;
    noBody_ = head_ || !bodyAllowed(status);
    // Without a declared length the client needs chunk framing to find the end of the body. HEAD
    // and bodyless statuses use neither form, so noBody_ has to be settled first.
    chunked_ = !noBody_ && !hasHeader(all, "Content-Length");
    if (chunked_ && !hasHeader(all, "Transfer-Encoding")) all.emplace_back("Transfer-Encoding", "chunked");
    if (!chunked_ && !noBody_) {
      declared_ = std::strtoull(base::headerValue(all, "Content-Length").c_str(), nullptr, 10);
    }
    return sendRaw(head(status, all));
  }

  bool write(std::string_view piece) override {
    // Bytes sent before begin() or after end() would fall outside the framing, so such a call
    // gives up the connection.
    if (!started_ || ended_) return fail();
    // A chunk of size zero marks the end of a chunked body, so an empty piece must not get
    // further. On a HEAD request the piece is dropped and still reported as a success.
    if (noBody_ || piece.empty()) return ok_;
    written_ += piece.size();
    if (!chunked_) return sendRaw(piece);
    char size[32];
    // The chunk size is hexadecimal: a 26-byte piece goes out as 1a, CRLF, the 26 bytes, CRLF.
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    std::string bytes(size);
    bytes.append(piece);
    bytes.append("\r\n");
    return sendRaw(bytes);
  }

  bool end() override {
    if (!started_ || ended_) return ok_;
    ended_ = true;
    if (chunked_) return sendRaw("0\r\n\r\n");
    // With 10 bytes declared and 4 written, the client would take the next response's head for the
    // missing 6. Closing the connection shows it a short body instead.
    if (!noBody_ && written_ != declared_) keepAlive_ = false;  // the framing is broken
    return ok_;
  }

  bool respondRaw(std::string_view bytes) override {
    if (started_) return fail();
    // head() is bypassed here, so the flags are set by hand. Nothing is known about the framing of
    // these bytes, hence no keep-alive.
    started_ = true;
    ended_ = true;
    keepAlive_ = false;
    return sendRaw(bytes);
  }

  // Shuts the socket down without closing it, because connectionMain() owns the descriptor and
  // closes it later. Under TLS this goes past the stream, so no closing alert is sent.
  void cut() override {
    cut_ = true;
    ok_ = false;
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Waits in poll() rather than sleeping, so that stopFd_ or a hang-up by the client can end it.
  // Either one clears ok_, and the handler's later writes do nothing.
  bool pause(std::chrono::milliseconds d) override {
    if (!ok_) return false;
    auto deadline = std::chrono::steady_clock::now() + d;
    bool watchPeer = true;
    for (;;) {
      // Recomputed each round because a signal or the 1000 ms cap can end poll() early: a 2500 ms
      // pause takes rounds of about 1000, 1000 and 500 ms.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ok_;
      pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, POLLRDHUP, 0}};
      int n = ::poll(fds, watchPeer ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (n < 0 && errno != EINTR) return fail();
      if (n <= 0) continue;
      // stopFd_ is never read back, so a single write to it also ends pauses that begin later.
      if (fds[0].revents != 0) return fail();
      if (watchPeer && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return fail();
      if (watchPeer && fds[1].revents != 0) watchPeer = false;  // bytes from the client: stop watching
    }
  }

  bool started() const override { return started_; }

  // After the handler: finishes an open response; whether the connection may serve another.
  bool finish() {
    // No answer is made up when ok_ is already false, for instance after a pause() that failed
    // before any output.
    if (!started_ && ok_) respond(200, {}, {});
    if (started_ && !ended_) end();
    return ok_ && keepAlive_ && !cut_;
  }

 private:
  static bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

  // Also settles keep-alive: a Connection: close from the handler turns it off, and if the request
  // had already ruled it out, the header is added to tell the client.
  std::string head(int status, const HttpHeaders& headers) {
    started_ = true;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    out += "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    if (equalFold(base::headerValue(headers, "Connection"), "close")) keepAlive_ = false;
    if (!keepAlive_ && !hasHeader(headers, "Connection")) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  // Once ok_ is false nothing reaches the transport, so a handler may ignore results and run on to
  // its end.
  bool sendRaw(std::string_view bytes) {
    if (!ok_) return false;
    if (!transport_.send(bytes)) ok_ = false;
    return ok_;
  }

  bool fail() {
    ok_ = false;
    return false;
  }

  Transport& transport_;
  // Borrowed, for poll() and shutdown() only; response bytes go through transport_, which encrypts
  // them under TLS.
  int fd_;
  int stopFd_;
  bool head_;
  bool keepAlive_;
  bool ok_ = true;
  bool started_ = false;
  bool ended_ = false;
  bool cut_ = false;
  bool chunked_ = false;
  bool noBody_ = false;
  // Meaningful only with Content-Length framing; end() compares it with written_.
  uint64_t declared_ = 0;
  uint64_t written_ = 0;
};

// Owns the listener and all threads. options_, ssl_, port_ and stopFd_ are set before the accept
// thread starts and stay put until the threads are joined, so they are read without mu_.
class Server final : public HttpServer {
 public:
  explicit Server(HttpServerOptions options) : options_(std::move(options)), acceptor_(io_) {}

  // Also runs after a failed start(), when stopFd_ may be -1 and there is no thread to join.
  ~Server() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Wakes threads blocked on reading from or writing to a client; the eventfd reaches only
      // those in poll().
      for (const auto& [id, fd] : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    // Joined first: from here on nothing adds to threads_, so the swap below catches every
    // connection thread.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::map<uint64_t, std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // Moved out so that the joins run without mu_. Each connection thread takes mu_ in its last
      // steps, and joining under the lock would deadlock.
      threads.swap(threads_);
    }
    for (auto& [id, t] : threads) t.join();
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  base::Status start() {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) return std::unexpected(Error::fromErrno("eventfd", "", errno));
    try {
      if (options_.tls) {
        ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        ssl_->use_certificate_chain(asio::buffer(options_.tls->certPem));
        ssl_->use_private_key(asio::buffer(options_.tls->keyPem), asio::ssl::context::pem);
      }
      // Port 0 has the kernel pick a free port, so servers running side by side do not collide;
      // the number is read back after binding.
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
      acceptor_.open(ep.protocol());
      acceptor_.bind(ep);
      acceptor_.listen(asio::socket_base::max_listen_connections);
      port_ = acceptor_.local_endpoint().port();
    } catch (const std::exception& e) {
      return std::unexpected(Error(std::string("start test HTTP server: ") + e.what()));
    }
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return {};
  }

  std::string url() const override {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  uint16_t port() const override { return port_; }

  void handle(const std::string& path, HttpHandler handler) override {
    std::lock_guard lock(mu_);
    // Replacing a handler swaps the pointer only; a request already running keeps the old one
    // alive through its own shared_ptr.
    handlers_[path] = std::make_shared<HttpHandler>(std::move(handler));
  }

  std::vector<HttpServerRequest> requests() const override {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t requestCount() const override {
    std::lock_guard lock(mu_);
    return requestCount_;
  }
  size_t connectionCount() const override {
    std::lock_guard lock(mu_);
    return connections_;
  }
  size_t openConnections() const override {
    std::lock_guard lock(mu_);
    return openFds_.size();
  }
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const override {
    std::unique_lock lock(mu_);
    // Tests requestCount_, which grows even with keepRequests off. A count reached before the call
    // returns true at once.
    return arrived_.wait_for(lock, timeout, [&] { return requestCount_ >= n; });
  }

 private:
  void acceptLoop() {
    const int listenFd = acceptor_.native_handle();
    for (;;) {
      // Joins ended threads each time the loop comes round, so they do not pile up; the last ones
      // are left to the destructor.
      reapFinished();
      pollfd fds[2] = {{stopFd_, POLLIN, 0}, {listenFd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[0].revents != 0) return;
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) continue;
      socket.set_option(tcp::no_delay(true), ec);
      std::lock_guard lock(mu_);
      // The destructor may have gone through openFds_ already. A connection added now would miss
      // its shutdown, and joining its thread could hang.
      if (stopping_) return;
      uint64_t id = ++connections_;
      openFds_[id] = socket.native_handle();
      // Started while mu_ is held: connectionMain() needs mu_ to report its end, so even a very
      // short connection cannot enter finished_ before threads_ has its entry.
      threads_[id] =
          std::thread([this, id, s = std::move(socket)]() mutable { connectionMain(id, std::move(s)); });
    }
  }

  void reapFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      for (uint64_t id : finished_) {
        auto it = threads_.find(id);
        if (it == threads_.end()) continue;
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
      finished_.clear();
    }
    // Joined without the lock; a thread listed in finished_ has little left to do but close its
    // socket.
    for (auto& t : done) t.join();
  }

  void connectionMain(uint64_t id, tcp::socket socket) {
    try {
      if (ssl_) {
        // The stream only refers to the socket, which therefore outlives it and can be closed
        // below. A failed handshake falls through to the same cleanup.
        asio::ssl::stream<tcp::socket&> stream(socket, *ssl_);
        boost::system::error_code ec;
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) serve(id, stream, socket.native_handle());
      } else {
        serve(id, socket, socket.native_handle());
      }
    } catch (...) {
      // A stray exception ends this connection only.
    }
    {
      std::lock_guard lock(mu_);
      // Removed before the socket is closed. Otherwise the kernel could reuse the number and the
      // destructor would shut down an unrelated descriptor.
      openFds_.erase(id);
      finished_.push_back(id);
    }
    boost::system::error_code ec;
    socket.close(ec);
  }

  template <class Stream>
  void serve(uint64_t id, Stream& stream, int fd) {
    StreamTransport<Stream> transport(stream);
    // Kept across requests, because one read may take in the start of the next pipelined request.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(options_.maxRequestBody);
      boost::system::error_code ec;
      // The header is read apart from the body since a client that sent Expect: 100-continue may
      // hold the body back until the interim answer; reading everything at once could leave both
      // sides waiting.
      bhttp::read_header(stream, buffer, parser, ec);
      if (ec) return;
      if (equalFold(std::string(parser.get()[bhttp::field::expect]), "100-continue")) {
        if (!transport.send("HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
      bhttp::read(stream, buffer, parser, ec);
      if (ec == bhttp::error::body_limit) {
        transport.send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      if (ec) return;
      const auto& msg = parser.get();

      HttpServerRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      // "/echo?a=1" gives path "/echo" and query "a=1". Without a "?", q is npos and substr()
      // takes the whole target as the path.
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      for (const auto& field : msg)
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      req.body = msg.body();
      req.connection = id;

      std::shared_ptr<HttpHandler> handler;
      {
        std::lock_guard lock(mu_);
        if (options_.keepRequests) requests_.push_back(req);
        ++requestCount_;
        // Looked up under mu_ but called outside it, so a handler may itself call handle() or
        // requests(), and a slow one does not hold up other connections.
        handler = findHandler(req.path);
      }
      arrived_.notify_all();

      Writer writer(transport, fd, stopFd_, req.method == "HEAD", msg.keep_alive());
      try {
        if (handler) {
          (*handler)(req, writer);
        } else {
          writer.respond(404, "not found\n", {{"Content-Type", "text/plain"}});
        }
      } catch (...) {
        // A 500 is possible only until the head is out. After that the status is fixed, and
        // cutting keeps the client from taking a partial body for a whole one.
        if (!writer.started()) {
          writer.respond(500, "handler threw\n", {{"Content-Type", "text/plain"}, {"Connection", "close"}});
        } else {
          writer.cut();
        }
      }
      if (!writer.finish()) return;
    }
  }

  // Caller holds mu_.
  std::shared_ptr<HttpHandler> findHandler(const std::string& path) const {
    // An exact match beats any prefix, however long.
    if (auto it = handlers_.find(path); it != handlers_.end()) return it->second;
    std::shared_ptr<HttpHandler> best;
    size_t bestLen = 0;
    for (const auto& [pattern, h] : handlers_) {
      if (pattern.empty() || pattern.back() != '*') continue;
      std::string_view prefix(pattern.data(), pattern.size() - 1);
      if (path.compare(0, prefix.size(), prefix) == 0 && (!best || prefix.size() >= bestLen)) {
        best = h;
        bestLen = prefix.size();
      }
    }
    return best;
  }

  const HttpServerOptions options_;
  asio::io_context io_;  // owns the sockets; all I/O is synchronous
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> ssl_;
  uint16_t port_ = 0;
  int stopFd_ = -1;  // readable once the server stops
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;                       // requests_ grew
  std::map<std::string, std::shared_ptr<HttpHandler>> handlers_;  // guarded by mu_
  std::vector<HttpServerRequest> requests_;                       // guarded by mu_
  size_t requestCount_ = 0;                                       // guarded by mu_
  // Also the source of connection ids, which start at 1.
  size_t connections_ = 0;                                        // guarded by mu_
  std::map<uint64_t, int> openFds_;                               // guarded by mu_
  std::map<uint64_t, std::thread> threads_;                       // guarded by mu_
  std::vector<uint64_t> finished_;                                // guarded by mu_
  bool stopping_ = false;                                         // guarded by mu_
};

// Half-open, so the length is end - start and the inclusive last byte that HTTP names is end - 1.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
};

// A single "bytes=" range against size: nullopt when absent or not a single range (serve all),
// an empty range with start > end when unsatisfiable.
std::optional<std::optional<ByteRange>> parseRange(const std::string& header, uint64_t size) {
  // The two levels mean different things to serveContent(): an empty outer optional ignores the
  // header, while an outer one holding an empty inner one leads to 416.
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string spec = header.substr(prefix.size());
  if (spec.find(',') != std::string::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::optional<ByteRange>();
  auto number = [](const std::string& s) -> std::optional<uint64_t> {
    // strtoull alone would accept a sign, leading blanks and trailing letters, so the digits are
    // checked first.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::strtoull(s.c_str(), nullptr, 10);
  };
  std::string first = spec.substr(0, dash), last = spec.substr(dash + 1);
  if (first.empty()) {
    auto n = number(last);
    if (!n || *n == 0 || size == 0) return std::optional<ByteRange>();
    // "bytes=-3" of 10 bytes gives {7, 10}. The min() keeps the subtraction from wrapping:
    // "bytes=-20" gives {0, 10}.
    return std::optional<ByteRange>(ByteRange{size - std::min(*n, size), size});
  }
  auto a = number(first);
  // Empty content ends here too, as no start lies below a size of 0.
  if (!a || *a >= size) return std::optional<ByteRange>();
  if (last.empty()) return std::optional<ByteRange>(ByteRange{*a, size});
  auto b = number(last);
  if (!b || *b < *a) return std::optional<ByteRange>();
  // "bytes=2-4" of 10 bytes becomes {2, 5}, and "bytes=5-100" is clamped to {5, 10}.
  return std::optional<ByteRange>(ByteRange{*a, std::min(*b + 1, size)});
}

}  // namespace

base::Result<std::unique_ptr<HttpServer>> HttpServer::create(HttpServerOptions options) {
  auto server = std::make_unique<Server>(std::move(options));
  TOVREL_TRYV(server->start());
  return std::unique_ptr<HttpServer>(std::move(server));
}

// Settles status and range first, then sends the body in pieces through the writer, stopping as
// soon as a write or pause fails.
void serveContent(const HttpServerRequest& request, HttpResponseWriter& writer, std::string_view content,
                  const ServeContentOptions& options) {
  if (request.method != "GET" && request.method != "HEAD") {
    writer.respond(405, "method not allowed\n", {{"Allow", "GET, HEAD"}});
    return;
  }
  HttpHeaders headers = options.headers;
  if (options.acceptRanges) headers.emplace_back("Accept-Ranges", "bytes");
  const uint64_t size = content.size();
  int status = 200;
  ByteRange range{0, size};
  if (std::string header = request.header("Range"); options.acceptRanges && !header.empty()) {
    if (auto parsed = parseRange(header, size)) {
      if (!*parsed) {
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        writer.respond(416, {}, headers);
        return;
      }
      range = **parsed;
      status = 206;
      headers.emplace_back("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                                std::to_string(range.end - 1) + "/" + std::to_string(size));
    }
  }
  // Makes begin() choose length framing. It is the length of the whole range even when stopAfter
  // sends less, which is how the client notices the cut.
  headers.emplace_back("Content-Length", std::to_string(range.end - range.start));
  if (!writer.begin(status, headers) || request.method == "HEAD") return;
  std::string_view body = content.substr(range.start, range.end - range.start);
  // A stopAfter beyond the body sends all of it, and the connection is still cut afterwards.
  size_t limit = options.stopAfter ? std::min(*options.stopAfter, body.size()) : body.size();
  // A piece size of 0 would never advance the loop.
  const size_t piece = std::max<size_t>(options.pieceSize, 1);
  for (size_t sent = 0; sent < limit;) {
    size_t n = std::min(piece, limit - sent);
    if (!writer.write(body.substr(sent, n))) return;
    sent += n;
    // No pause follows the last piece.
    if (sent < limit && options.pauseBetweenPieces.count() > 0 && !writer.pause(options.pauseBetweenPieces))
      return;
  }
  if (options.stopAfter) {
    // The result does not matter, as the connection is cut either way.
    if (options.stallFor.count() > 0) writer.pause(options.stallFor);
    writer.cut();
    return;
  }
  writer.end();
}

}  // namespace tovrel::testing
