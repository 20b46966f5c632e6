#include "agent/internal/provider/gateway/websocket_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/internal/base/text.h"
#include "agent/internal/base/url.h"
#include "agent/internal/provider/gateway/event_loop.h"

namespace tovrel::provider {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// Limit of the close handshake that the connection starts itself (over-long or binary message).
constexpr auto kOwnCloseLimit = std::chrono::seconds(5);
// A close reason is at most 123 bytes on the wire.
constexpr size_t kMaxCloseReason = 123;
// Bytes that may wait in the write queue before a writer waits for it to drain. A queued message
// is as good as written: a finished socket write only means the kernel holds the bytes.
constexpr size_t kWriteBuffer = 1 << 20;
constexpr size_t kWriteChunkBytes = 256 << 10;
// The read buffer serves message after message (a fresh one would be allocated and grown, with
// its pages faulted in, for every read); it is kept up to this size.
constexpr size_t kKeptReadBuffer = 4 << 20;
// Whole messages that the io thread reads ahead of the reader before it pauses, in bytes: the next
// message is read while the reader handles the last one, with no hand-off per message.
constexpr size_t kReadAhead = 4 << 20;

// The end of one operation, waited for by the thread that asked for it.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;           // guarded by mu
  std::optional<Error> error;  // guarded by mu
  std::string text;            // guarded by mu

  void complete(std::optional<Error> err, std::string value = {}) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    error = std::move(err);
    text = std::move(value);
    cv.notify_all();
  }
  // Waits for the end of the operation or of the context; true when the operation ended.
  bool waitOrEnd(const Context& ctx) {
    bool ended = false;  // guarded by mu
    auto registration = ctx.onDone([&] {
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || ended; });
    return done;
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// System texts begin in lower case, as the rest of the agent's error texts do.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string describe(const beast::error_code& ec) { return lowerFirst(ec.message()); }

bool isIPAddress(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct WebSocketConn::Impl : std::enable_shared_from_this<WebSocketConn::Impl> {
  // A shared loop is held here, so that it outlives the last handler; a loop of the connection's
  // own is held by the connection, whose end waits for it.
  Impl(std::shared_ptr<EventLoop> l, bool own) : sharedLoop(own ? nullptr : l), ioc(l->context()) {}

  std::shared_ptr<EventLoop> sharedLoop;
  net::io_context& ioc;
  std::optional<ssl::context> tlsContext;
  std::optional<PlainWs> plain;
  std::optional<TlsWs> tls;
  std::optional<tcp::resolver> resolver;
  net::steady_timer closeTimer{ioc};
  size_t readLimit = 0;

  // io thread only
  bool closing = false;
  bool closed = false;
  bool closeDeferred = false;  // a close waits for the write queue to drain
  beast::flat_buffer rbuf;     // io thread: the message being read (one read at a time)
  websocket::close_reason deferredReason;
  Outgoing writingNow;  // the message being written
  std::vector<std::function<void()>> closeWaiters;

  // The write queue, shared by the writers and the io thread.
  std::mutex wmu;
  std::condition_variable wcv;
  std::deque<Outgoing> wqueue;   // guarded by wmu
  size_t wqueued = 0;            // guarded by wmu: bytes in wqueue
  size_t winflight = 0;          // guarded by wmu: bytes being written
  bool wactive = false;          // guarded by wmu: the io thread drains the queue
  bool wclosed = false;          // guarded by wmu: no further message is taken
  std::optional<Error> wfailed;  // guarded by wmu: why writes fail from now on

  mutable std::mutex mu;
  std::optional<CloseInfo> peerClose;  // guarded by mu
  bool readBroken = false;             // guarded by mu: an abandoned read leaves the stream unusable

  // Messages read ahead by the io thread, shared with the reader.
  std::mutex rmu;
  std::condition_variable rcv;
  struct Received {
    std::string text;
    base::Clock::time_point at;  // when the io thread had it whole
  };
  std::deque<Received> rqueue;   // guarded by rmu
  size_t rqueued = 0;            // guarded by rmu: bytes in rqueue
  bool reading = false;          // guarded by rmu: the io thread reads (or is about to)
  std::optional<Error> rfailed;  // guarded by rmu: why reading ended; after the queued messages

  // Reading on the loop (readEach): each message goes to onMessage as it is read.
  std::function<void(std::string_view)> onMessage;  // io thread
  std::function<void(Error)> onReadEnd;             // io thread; called once
  std::vector<std::function<void()>>
      drainWaiters;  // io thread: called when the backlog is below kWriteBuffer

  template <class F>
  void withWs(F&& f) {
    if (tls) {
      f(*tls);
    } else {
      f(*plain);
    }
  }
  tcp::socket& socket() { return tls ? tls->next_layer().next_layer() : plain->next_layer(); }

  void setStreamOptions() {
    withWs([&](auto& ws) {
      ws.read_message_max(0);  // the limit is ours, for the close reason it gives
      ws.auto_fragment(false);
      // A client masks each message through this buffer, one socket write per fill: the default
      // of 4 KiB would cost twenty writes for one sealed chunk.
      ws.write_buffer_bytes(kWriteChunkBytes);
      ws.text(true);
    });
  }

  // ---- closing (io thread) ----
  void hardClose() {
    if (!closed) {
      closed = true;
      beast::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_both, ignored);
      socket().close(ignored);
      closeTimer.cancel();
      if (resolver) resolver->cancel();
      std::lock_guard lock(wmu);
      wclosed = true;
      if (!wfailed) wfailed = Error("connection closed");
      wqueue.clear();
      wqueued = 0;
      wcv.notify_all();
    }
    auto waiters = std::move(closeWaiters);
    closeWaiters.clear();
    for (auto& w : waiters) w();
    wakeDrainWaiters();
  }
  void wakeDrainWaiters() {
    if (drainWaiters.empty()) return;
    auto waiters = std::move(drainWaiters);
    drainWaiters.clear();
    for (auto& w : waiters) w();
  }

  void startClose(int code, const std::string& reason, base::Clock::duration limit,
                  std::function<void()> done) {
    if (done) closeWaiters.push_back(std::move(done));
    if (closed) {
      hardClose();
      return;
    }
    if (closing) return;
    closing = true;
    bool open = false;
    withWs([&](auto& ws) { open = ws.is_open(); });
    if (!open) {
      hardClose();
      return;
    }
    // The limit covers the messages still queued, which go out before the close frame.
    closeTimer.expires_after(limit);
    closeTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->hardClose();
    });
    deferredReason = websocket::close_reason(static_cast<websocket::close_code>(code),
                                             base::truncateUTF8(reason, kMaxCloseReason));
    bool draining = false;
    {
      std::lock_guard lock(wmu);
      wclosed = true;
      draining = wactive;
    }
    if (draining) {
      closeDeferred = true;
      return;
    }
    sendClose();
  }
  void sendClose() {
    if (closed) return;
    withWs([&](auto& ws) {
      ws.async_close(deferredReason, [self = shared_from_this()](beast::error_code) { self->hardClose(); });
    });
  }

  // ---- errors ----
  Error closedByPeer() {
    CloseInfo info;
    withWs([&](auto& ws) {
      info.code = ws.reason().code;
      info.reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
    });
    {
      std::lock_guard lock(mu);
      peerClose = info;
    }
    auto payload = std::make_shared<PeerClosed>();
    payload->close = info;
    return Error::withPayload("websocket closed by peer: status = " + std::to_string(info.code) +
                                  " and reason = " + base::quote(info.reason),
                              payload);
  }
  Error opError(std::string_view op, const beast::error_code& ec) {
    if (ec == websocket::error::closed) return closedByPeer();
    if (closed) return Error("connection closed");
    return Error(std::string(op) + ": " + describe(ec));
  }

  // ---- writing ----
  // Any thread: queues the message; waits only while the queue holds more than kWriteBuffer.
  Status enqueueWrite(const Context& ctx, std::string text) {
    std::unique_lock lock(wmu);
    if (wfailed) return base::fail(*wfailed);
    if (wclosed) return base::fail("connection closed");
    wqueued += text.size();
    wqueue.push_back(Outgoing::owning(std::move(text)));
    if (!wactive) {
      wactive = true;
      net::post(ioc, [self = shared_from_this()] { self->writeNext(); });
    }
    if (wqueued + winflight <= kWriteBuffer) return {};
    lock.unlock();
    bool ended = false;  // guarded by wmu
    auto registration = ctx.onDone([&] {
      std::lock_guard g(wmu);
      ended = true;
      wcv.notify_all();
    });
    lock.lock();
    wcv.wait(lock, [&] { return wqueued + winflight <= kWriteBuffer || wfailed || ended; });
    if (wfailed) return base::fail(*wfailed);
    if (ended) return base::fail(ctx.errOrCanceled());
    return {};
  }
  // io thread: writes the queued messages one after another.
  // io thread: queues a message without waiting (the loop's own writers).
  Status queueOnLoop(Outgoing message) {
    bool start = false;
    {
      std::lock_guard lock(wmu);
      if (wfailed) return base::fail(*wfailed);
      if (wclosed) return base::fail("connection closed");
      wqueued += message.size();
      wqueue.push_back(std::move(message));
      start = !wactive;
      wactive = true;
    }
    if (start) writeNext();
    return {};
  }
  size_t backlog() {
    std::lock_guard lock(wmu);
    return wqueued + winflight;
  }
  void writeNext() {
    bool have = false;
    bool drained = false;
    {
      std::lock_guard lock(wmu);
      if (closed || wqueue.empty()) {
        wactive = false;
        wcv.notify_all();
      } else {
        writingNow = std::move(wqueue.front());
        wqueue.pop_front();
        wqueued -= writingNow.size();
        winflight = writingNow.size();
        have = true;
      }
      drained = wqueued + winflight <= kWriteBuffer;
    }
    if (!have) {
      if (closeDeferred) {
        closeDeferred = false;
        sendClose();
      }
    } else {
      withWs([&](auto& ws) {
        ws.async_write(net::buffer(writingNow.data, writingNow.size()),
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
      });
    }
    // Last: a waiter may queue the next message at once.
    if (drained) wakeDrainWaiters();
  }
  void onWritten(const beast::error_code& ec) {
    writingNow.release();
    std::optional<Error> err;
    if (ec) err = opError("write", ec);
    {
      std::lock_guard lock(wmu);
      winflight = 0;
      if (err && !wfailed) wfailed = std::move(err);
      if (ec) {
        wqueue.clear();
        wqueued = 0;
      }
      wcv.notify_all();
    }
    writeNext();
  }

  // ---- reading ----
  // Any thread, rmu held: has the io thread read on unless it already does, failed or is ahead.
  void resumeReadingLocked() {
    if (reading || rfailed || rqueued >= kReadAhead) return;
    reading = true;
    net::post(ioc, [self = shared_from_this()] { self->readNext(); });
  }
  // io thread: reads the next message.
  void readNext() {
    if (closed) {
      endReading(Error("connection closed"));
      return;
    }
    size_t want = size_t{1} << 20;
    if (readLimit > 0) want = std::min(want, readLimit + 1 - rbuf.size());
    withWs([&](auto& ws) {
      ws.async_read_some(rbuf, want,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    });
  }
  void endReading(Error err) {
    {
      std::lock_guard lock(rmu);
      if (!rfailed) rfailed = std::move(err);
      reading = false;
      rcv.notify_all();
    }
    if (onReadEnd) handOnReadEnd();
  }
  // io thread, reading with readEach: the failure that ended reading, once.
  void handOnReadEnd() {
    auto end = std::move(onReadEnd);
    onReadEnd = nullptr;
    onMessage = nullptr;
    Error err("connection closed");
    {
      std::lock_guard lock(rmu);
      if (rfailed) err = *rfailed;
    }
    end(std::move(err));
  }
  // io thread: switches to handing each message to the handlers, the ones read ahead first.
  void startReadEach(std::function<void(std::string_view)> message, std::function<void(Error)> end) {
    onMessage = std::move(message);
    onReadEnd = std::move(end);
    bool failed = false;
    bool active = false;
    for (;;) {
      std::string next;
      {
        std::lock_guard lock(rmu);
        if (rqueue.empty()) {
          failed = rfailed.has_value();
          active = reading;
          reading = true;
          break;
        }
        next = std::move(rqueue.front().text);
        rqueue.pop_front();
        rqueued -= next.size();
      }
      if (!onMessage) return;  // a handler ended the reading
      onMessage(next);
    }
    if (failed) {
      handOnReadEnd();
      return;
    }
    // A read under way hands its message on when it completes.
    if (!active) readNext();
  }
  void onRead(const beast::error_code& ec) {
    if (ec) {
      endReading(opError("read", ec));
      return;
    }
    if (readLimit > 0 && rbuf.size() > readLimit) {
      std::string text = "read limited at " + std::to_string(readLimit + 1) + " bytes";
      rbuf = beast::flat_buffer();
      startClose(kCloseMessageTooBig, text, kOwnCloseLimit,
                 [self = shared_from_this(), text] { self->endReading(Error(text)); });
      return;
    }
    bool messageDone = false;
    bool text = false;
    withWs([&](auto& ws) {
      messageDone = ws.is_message_done();
      text = ws.got_text();
    });
    if (!messageDone) {
      readNext();
      return;
    }
    if (!text) {
      startClose(kCloseUnsupportedData, "expected text message", kOwnCloseLimit, [self = shared_from_this()] {
        self->endReading(Error("expected text message but got binary"));
      });
      return;
    }
    if (onMessage) {
      auto data = rbuf.data();
      onMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
      rbuf.consume(rbuf.size());
      if (rbuf.capacity() > kKeptReadBuffer) rbuf.shrink_to_fit();
      if (onMessage && !closed) readNext();
      return;
    }
    std::string message = beast::buffers_to_string(rbuf.data());
    rbuf.consume(rbuf.size());
    if (rbuf.capacity() > kKeptReadBuffer) rbuf.shrink_to_fit();
    const auto at = base::Clock::now();
    bool more = false;
    {
      std::lock_guard lock(rmu);
      rqueued += message.size();
      rqueue.push_back(Received{std::move(message), at});
      more = rqueued < kReadAhead;
      if (!more) reading = false;
      rcv.notify_all();
    }
    if (more) readNext();
  }

  // ---- opening ----
  void failOpen(const std::shared_ptr<Completion>& done, Error err) {
    hardClose();
    done->complete(std::move(err));
  }
};

WebSocketConn::WebSocketConn(std::shared_ptr<Impl> impl, std::shared_ptr<EventLoop> ownLoop)
    : impl_(std::move(impl)), ownLoop_(std::move(ownLoop)) {}

WebSocketConn::~WebSocketConn() {
  net::post(impl_->ioc, [self = impl_] { self->hardClose(); });
  impl_.reset();
  // A loop of the connection's own ends once the close and every handler have run.
  ownLoop_.reset();
}

namespace {

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;  // as the Host header has it
  std::string path;        // path and query
};

Result<Target> parseTarget(const std::string& text) {
  auto url = base::parseUrl(text);
  if (!url) return base::fail(url.error());
  Target t;
  if (url->scheme == "wss" || url->scheme == "https") {
    t.tls = true;
  } else if (url->scheme != "ws" && url->scheme != "http") {
    return base::fail("unsupported URL scheme " + base::quote(url->scheme));
  }
  t.host = url->hostname();
  if (t.host.empty()) return base::fail("URL has no host");
  t.port = url->port();
  t.hostHeader = url->host;
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  t.path = url->rawPath.empty() ? url->path : url->rawPath;
  if (t.path.empty()) t.path = "/";
  if (!url->rawQuery.empty()) t.path += "?" + url->rawQuery;
  return t;
}

// Waits for an opening step; when the context ends first, the connection is torn down and the
// step's own failure awaited (it then reports the context's end).
Status awaitOpen(const Context& ctx, const std::shared_ptr<WebSocketConn::Impl>& impl, Completion& done) {
  if (!done.waitOrEnd(ctx)) {
    net::post(impl->ioc, [impl] { impl->hardClose(); });
    done.wait();
    return base::fail(ctx.errOrCanceled());
  }
  std::lock_guard lock(done.mu);
  if (done.error) return base::fail(*done.error);
  return {};
}

}  // namespace

Result<std::shared_ptr<WebSocketConn>> WebSocketConn::dial(const Context& ctx, const DialOptions& options) {
  auto target = TOVREL_TRY(parseTarget(options.url));
  const bool ownLoop = !options.loop;
  auto loop = ownLoop ? TOVREL_TRY(EventLoop::create()) : options.loop;
  auto impl = std::make_shared<Impl>(loop, ownLoop);
  impl->readLimit = options.readLimit;
  if (target.tls) {
    impl->tlsContext.emplace(ssl::context::tls_client);
    auto& tc = *impl->tlsContext;
    beast::error_code ec;
    SSL_CTX_set_min_proto_version(tc.native_handle(), TLS1_2_VERSION);
    tc.set_default_verify_paths(ec);
    if (ec) return base::fail("load system trust store: " + describe(ec));
    if (!options.extraCAFile.empty()) {
      tc.load_verify_file(options.extraCAFile, ec);
      if (ec) return base::fail("load trusted certificates " + options.extraCAFile + ": " + describe(ec));
    }
    tc.set_verify_mode(ssl::verify_peer);
    impl->tls.emplace(impl->ioc, tc);
    auto& stream = impl->tls->next_layer();
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    // Server name indication carries host names only, never address literals.
    if (!isIPAddress(target.host) && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
      return base::fail("set TLS server name");
    }
  } else {
    impl->plain.emplace(impl->ioc);
  }
  impl->resolver.emplace(impl->ioc);
  impl->setStreamOptions();
  auto headers = options.headers;
  impl->withWs([&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "tovrel-agent");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  });
  auto done = std::make_shared<Completion>();
  auto response = std::make_shared<websocket::response_type>();
  std::shared_ptr<Impl> p = impl;
  net::post(p->ioc, [p, done, response, target] {
    auto where = target.host + ":" + target.port;
    auto handshake = [p, done, response, target] {
      p->withWs([&](auto& ws) {
        ws.async_handshake(
            *response, target.hostHeader, target.path, [p, done, response](beast::error_code ec) {
              if (!ec) {
                done->complete(std::nullopt);
                return;
              }
              if (ec == websocket::error::upgrade_declined) {
                auto payload = std::make_shared<UpgradeRefused>();
                payload->status = response->result_int();
                p->failOpen(done, Error::withPayload("websocket upgrade refused with HTTP status " +
                                                         std::to_string(payload->status),
                                                     payload));
                return;
              }
              p->failOpen(done, Error("websocket handshake: " + describe(ec)));
            });
      });
    };
    p->resolver->async_resolve(
        target.host, target.port,
        [p, done, where, handshake](beast::error_code ec, tcp::resolver::results_type found) {
          // A dial given up meanwhile (closed by its context) starts no connection of its own.
          if (!ec && p->closed) ec = net::error::operation_aborted;
          if (ec) {
            p->failOpen(done, Error("resolve " + where + ": " + describe(ec)));
            return;
          }
          net::async_connect(p->socket(), found,
                             [p, done, where, handshake](beast::error_code ec, const tcp::endpoint&) {
                               if (!ec && p->closed) ec = net::error::operation_aborted;
                               if (ec) {
                                 p->failOpen(done, Error("dial " + where + ": " + describe(ec)));
                                 return;
                               }
                               beast::error_code ignored;
                               p->socket().set_option(tcp::no_delay(true), ignored);
                               if (!p->tls) {
                                 handshake();
                                 return;
                               }
                               p->tls->next_layer().async_handshake(
                                   ssl::stream_base::client, [p, done, handshake](beast::error_code ec) {
                                     if (ec) {
                                       p->failOpen(done, Error("tls handshake: " + describe(ec)));
                                       return;
                                     }
                                     handshake();
                                   });
                             });
        });
  });
  TOVREL_TRYV(awaitOpen(ctx, impl, *done));
  return std::shared_ptr<WebSocketConn>(new WebSocketConn(std::move(impl), ownLoop ? loop : nullptr));
}

Result<std::shared_ptr<WebSocketConn>> WebSocketConn::accept(const Context& ctx, int fd,
                                                             const AcceptOptions& options) {
  auto loopMade = EventLoop::create();
  if (!loopMade) {
    ::close(fd);
    return base::fail(loopMade.error());
  }
  auto loop = *loopMade;
  auto impl = std::make_shared<Impl>(loop, true);
  impl->readLimit = options.readLimit;
  beast::error_code ec;
  if (!options.certificatePem.empty()) {
    impl->tlsContext.emplace(ssl::context::tls_server);
    auto& tc = *impl->tlsContext;
    tc.use_certificate_chain(net::buffer(options.certificatePem), ec);
    if (!ec) tc.use_private_key(net::buffer(options.privateKeyPem), ssl::context::pem, ec);
    if (ec) {
      ::close(fd);
      return base::fail("load server certificate: " + describe(ec));
    }
    impl->tls.emplace(impl->ioc, tc);
  } else {
    impl->plain.emplace(impl->ioc);
  }
  impl->socket().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail("adopt socket: " + describe(ec));
  }
  impl->socket().set_option(tcp::no_delay(true), ec);
  impl->setStreamOptions();

  struct State {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
  };
  auto done = std::make_shared<Completion>();
  auto state = std::make_shared<State>();
  auto decide = options.decide;
  std::shared_ptr<Impl> p = impl;
  net::post(p->ioc, [p, done, state, decide] {
    auto readUpgrade = [p, done, state, decide](auto& stream) {
      http::async_read(
          stream, state->buffer, state->request,
          [p, done, state, decide, &stream](beast::error_code ec, size_t) {
            if (ec) {
              p->failOpen(done, Error("read upgrade request: " + describe(ec)));
              return;
            }
            Headers headers;
            for (const auto& field : state->request) {
              headers[base::toLowerASCII(std::string(field.name_string()))] = std::string(field.value());
            }
            int status = decide ? decide(headers) : 0;
            if (status != 0) {
              auto response =
                  std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
              response->set(http::field::connection, "close");
              response->body() = "refused\n";
              response->prepare_payload();
              http::async_write(stream, *response, [p, done, response, status](beast::error_code, size_t) {
                p->failOpen(done, Error("upgrade refused with HTTP status " + std::to_string(status)));
              });
              return;
            }
            p->withWs([&](auto& ws) {
              ws.async_accept(state->request, [p, done](beast::error_code ec) {
                if (ec) {
                  p->failOpen(done, Error("websocket accept: " + describe(ec)));
                  return;
                }
                done->complete(std::nullopt);
              });
            });
          });
    };
    if (!p->tls) {
      readUpgrade(p->plain->next_layer());
      return;
    }
    p->tls->next_layer().async_handshake(ssl::stream_base::server,
                                         [p, done, readUpgrade](beast::error_code ec) {
                                           if (ec) {
                                             p->failOpen(done, Error("tls handshake: " + describe(ec)));
                                             return;
                                           }
                                           readUpgrade(p->tls->next_layer());
                                         });
  });
  TOVREL_TRYV(awaitOpen(ctx, impl, *done));
  return std::shared_ptr<WebSocketConn>(new WebSocketConn(std::move(impl), loop));
}

Result<std::string> WebSocketConn::read(const Context& ctx, base::Clock::time_point* readAt) {
  Impl* p = impl_.get();
  {
    std::lock_guard lock(p->mu);
    if (p->readBroken) return base::fail("connection closed");
  }
  bool ended = false;  // guarded by rmu
  auto registration = ctx.onDone([&] {
    std::lock_guard lock(p->rmu);
    ended = true;
    p->rcv.notify_all();
  });
  std::unique_lock lock(p->rmu);
  p->resumeReadingLocked();
  p->rcv.wait(lock, [&] { return !p->rqueue.empty() || p->rfailed || ended; });
  if (!p->rqueue.empty() && !ended) {
    std::string message = std::move(p->rqueue.front().text);
    if (readAt != nullptr) *readAt = p->rqueue.front().at;
    p->rqueue.pop_front();
    p->rqueued -= message.size();
    p->resumeReadingLocked();
    return message;
  }
  if (p->rfailed) return base::fail(*p->rfailed);
  lock.unlock();
  {
    std::lock_guard g(p->mu);
    p->readBroken = true;
  }
  // A close handshake under way ends the read by itself, within its own limit.
  net::post(p->ioc, [self = impl_] {
    if (!self->closing) self->hardClose();
  });
  return base::fail(ctx.errOrCanceled());
}

Status WebSocketConn::write(const Context& ctx, std::string text) {
  if (auto err = ctx.err()) return base::fail(*err);
  return impl_->enqueueWrite(ctx, std::move(text));
}

void WebSocketConn::closeAsync(int code, const std::string& reason, base::Clock::duration limit,
                               std::function<void()> done) {
  net::post(impl_->ioc, [self = impl_, code, reason, limit, done = std::move(done)]() mutable {
    self->startClose(code, reason, limit, std::move(done));
  });
}

void WebSocketConn::close(int code, const std::string& reason, base::Clock::duration limit) {
  auto done = std::make_shared<Completion>();
  closeAsync(code, reason, limit, [done] { done->complete(std::nullopt); });
  done->wait();
}

void WebSocketConn::closeNow() {
  auto done = std::make_shared<Completion>();
  net::post(impl_->ioc, [p = impl_, done] {
    p->hardClose();
    done->complete(std::nullopt);
  });
  done->wait();
}

void WebSocketConn::setUnacknowledgedLimit(std::chrono::milliseconds limit) {
  auto done = std::make_shared<Completion>();
  const unsigned int millis = static_cast<unsigned int>(std::max<int64_t>(limit.count(), 1));
  net::post(impl_->ioc, [p = impl_, done, millis] {
    if (!p->closed) {
      (void)::setsockopt(p->socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &millis, sizeof millis);
    }
    done->complete(std::nullopt);
  });
  done->wait();
}

void WebSocketConn::readEach(std::function<void(std::string_view)> onMessage,
                             std::function<void(Error)> onEnd) {
  net::dispatch(impl_->ioc,
                [self = impl_, onMessage = std::move(onMessage), onEnd = std::move(onEnd)]() mutable {
                  self->startReadEach(std::move(onMessage), std::move(onEnd));
                });
}

Status WebSocketConn::queue(Outgoing message) { return impl_->queueOnLoop(std::move(message)); }

bool WebSocketConn::backlogged() const { return impl_->backlog() > kWriteBuffer; }

void WebSocketConn::whenDrained(std::function<void()> fn) {
  if (impl_->closed || impl_->backlog() <= kWriteBuffer) {
    fn();
    return;
  }
  impl_->drainWaiters.push_back(std::move(fn));
}

std::optional<WebSocketConn::CloseInfo> WebSocketConn::peerClose() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peerClose;
}

}  // namespace tovrel::provider
