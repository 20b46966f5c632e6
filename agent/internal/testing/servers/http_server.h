// HttpServer: a scriptable HTTP/1.1 server on 127.0.0.1 (ephemeral port, optional TLS) for tests.
// Tests register a handler per path; the handler reads the request and writes the answer through
// an HttpResponseWriter: a whole response, or a streamed one written in pieces with pauses, cuts
// and chunked encoding (ranges, stalls, redirects, slow trickles, server-sent events).
//
// Threads: one accept thread plus one thread per connection (keep-alive, many at once); handlers
// run on the connection's thread and may block (pause() ends early when the server stops or the
// client goes away). handle(), requests() and the counters are thread-safe. The destructor closes
// every connection, wakes paused handlers and joins all threads.
//
//   auto server = HttpServer::create().value();
//   server->handle("/file", [&](const HttpServerRequest& req, HttpResponseWriter& w) {
//     serveContent(req, w, content);           // 200 or 206/416 for Range requests
//   });
//   server->handle("/events", [](const HttpServerRequest&, HttpResponseWriter& w) {
//     w.begin(200, {{"Content-Type", "text/event-stream"}});   // chunked: no Content-Length
//     w.write("data: one\n\n");
//     w.pause(std::chrono::milliseconds(50));
//     w.write("data: two\n\n");
//   });                                         // end() is implied when the handler returns
//   // ... then request server->url() + "/file"; server->requests() shows what arrived.
//
// A handler that writes nothing answers 200 with an empty body; one that throws answers 500 (or
// cuts the connection when it had begun). Unmatched paths get 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/testing/servers/local_ca.h"

namespace tovrel::testing {

struct HttpServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after "?", without it
  base::HttpHeaders headers;
  std::string body;
  uint64_t connection = 0;  // number of the connection it came on (1, 2, ...)

  // Case-insensitive; "" when absent.
  std::string header(std::string_view name) const { return base::headerValue(headers, name); }
};

// Writes one response. Every write returns false once the connection is unusable (the client
// went away, the server stops, or the response was cut); later writes are ignored.
class HttpResponseWriter {
 public:
  virtual ~HttpResponseWriter() = default;

  // A whole response. Content-Length is added unless the headers hold one; a HEAD request gets
  // the headers only.
  virtual bool respond(int status, std::string_view body = {}, const base::HttpHeaders& headers = {}) = 0;
  // Starts a streamed response. With a Content-Length header among `headers` the body is sent as
  // written (send fewer bytes and cut() to test a short body); without one it is chunked.
  virtual bool begin(int status, const base::HttpHeaders& headers = {}) = 0;
  // Sends a piece at once (one chunk when chunked). An empty piece sends nothing.
  virtual bool write(std::string_view piece) = 0;
  // Ends a streamed response (the last chunk when chunked); implied when the handler returns.
  virtual bool end() = 0;
  // These bytes as the whole response, status line and all (an answer no server should send);
  // the connection closes after the handler.
  virtual bool respondRaw(std::string_view bytes) = 0;
  // Closes the connection at once, e.g. mid-body; the client sees a cut transfer.
  virtual void cut() = 0;
  // Waits; false when the server stops or the client closes the connection first (at once when
  // the connection is already unusable).
  virtual bool pause(std::chrono::milliseconds d) = 0;
  // Whether begin() or respond() has sent the status line.
  virtual bool started() const = 0;

  // A redirect with an empty body.
  bool redirect(int status, std::string_view location) {
    return respond(status, {}, {{"Location", std::string(location)}});
  }
};

using HttpHandler = std::function<void(const HttpServerRequest&, HttpResponseWriter&)>;

struct HttpServerOptions {
  // Serve https with this certificate (see LocalCA); plain http when absent.
  std::optional<TlsIdentity> tls;
  // Largest request body accepted (more: 413).
  size_t maxRequestBody = 256u << 20;
  // Keep every request for requests(); off, only the count is kept (benchmarks of many requests).
  bool keepRequests = true;
};

class HttpServer {
 public:
  static base::Result<std::unique_ptr<HttpServer>> create(HttpServerOptions options = {});
  virtual ~HttpServer() = default;

  // "http://127.0.0.1:PORT" (or https); no trailing slash.
  virtual std::string url() const = 0;
  virtual uint16_t port() const = 0;

  // Registers (or replaces) the handler of an exact path; a path ending in "*" matches every
  // path with that prefix (the longest such prefix wins). Unmatched paths get 404.
  virtual void handle(const std::string& path, HttpHandler handler) = 0;

  // Every request received so far, in arrival order (bodies included); a request is recorded
  // before its handler runs.
  virtual std::vector<HttpServerRequest> requests() const = 0;
  virtual size_t requestCount() const = 0;
  // Number of connections accepted so far (keep-alive reuse shows as fewer connections).
  virtual size_t connectionCount() const = 0;
  // Connections open right now.
  virtual size_t openConnections() const = 0;

  // Blocks until at least n requests have arrived or the time passes; true when they have.
  virtual bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const = 0;
};

// Serves `content` for GET and HEAD: 200 with the whole content, or for a single
// "Range: bytes=a-b" / "bytes=a-" / "bytes=-n" 206 with Content-Range, or 416 with
// "Content-Range: bytes */<size>" when the range is unsatisfiable. Other Range forms get 200.
struct ServeContentOptions {
  base::HttpHeaders headers;     // extra headers (ETag, Content-Type, ...)
  bool acceptRanges = true;      // false: ignore Range and always answer 200
  size_t pieceSize = 64 * 1024;  // body written in pieces of this size
  std::chrono::milliseconds pauseBetweenPieces{0};
  // Send only this many body bytes, then: cut the connection, or with stallFor, pause that long
  // first (cut afterwards). Counts bytes of this response.
  std::optional<size_t> stopAfter;
  std::chrono::milliseconds stallFor{0};
};
void serveContent(const HttpServerRequest& request, HttpResponseWriter& writer, std::string_view content,
                  const ServeContentOptions& options = {});

}  // namespace tovrel::testing
