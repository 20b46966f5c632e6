// The inside of a WebSocketConn: its streams, its queues and the steps of its operations on the
// loop. Shared by the connection's own source and the server side that tests open connections
// with (testing/websocket); nothing else includes it. Its rules are WebSocketConn's.
#pragma once

#include <algorithm>
#include <array>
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
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/event_loop.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/gateway/frame_watch.h"
#include "agent/internal/provider/gateway/websocket_conn.h"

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

using PlainWs = websocket::stream<WatchedStream<tcp::socket>>;
using TlsWs = websocket::stream<WatchedStream<ssl::stream<tcp::socket>>>;

// The end of one operation, waited for by the thread that asked for it.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;           // guarded by mu
  std::optional<Error> error;  // guarded by mu

  void complete(std::optional<Error> err) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    error = std::move(err);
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

// A system error's text, begun in lower case as the rest of the agent's error texts are.
inline std::string describe(const beast::error_code& ec) { return base::lowerFirstASCII(ec.message()); }

struct WebSocketConn::Impl : std::enable_shared_from_this<WebSocketConn::Impl> {
  // A shared loop is held here, so that it outlives the last handler; a loop of the connection's
  // own is held by the connection, whose end waits for it.
  Impl(std::shared_ptr<base::EventLoop> l, bool own, size_t limit)
      : sharedLoop(own ? nullptr : l), ioc(l->context()), readLimit(limit) {}

  std::shared_ptr<base::EventLoop> sharedLoop;
  net::io_context& ioc;
  std::optional<ssl::context> tlsContext;
  std::optional<PlainWs> plain;
  std::optional<TlsWs> tls;
  std::optional<tcp::resolver> resolver;
  net::steady_timer closeTimer{ioc};
  const size_t readLimit;  // bytes per message; 0: no limit

  // io thread only
  bool closing = false;
  bool closed = false;
  bool closeDeferred = false;  // a close waits for the write queue to drain
  bool frameRefused = false;   // the frame watch refused a frame header
  // io thread: the message being read (one read at a time), in a string that its reader may take
  std::string rbuf;
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> rdynamic;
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
  std::function<void(std::string&)> onMessage;  // io thread
  std::function<void(Error)> onReadEnd;         // io thread; called once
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
  tcp::socket& socket() {
    return tls ? tls->next_layer().next_layer().next_layer() : plain->next_layer().next_layer();
  }

  void setStreamOptions();
  // Takes over a connected socket.
  Status adopt(base::UniqueFd fd);
  // io thread: a frame header that the watch refused; Beast reads nothing of it or after it. The
  // close frame goes out at once (after the messages already queued); the peer's answer cannot be
  // read, so the close ends when the peer closes the connection or at its limit. Reading ends
  // with the refusal's reason, after the messages read before the frame.
  void refuseFrame(int code, const std::string& reason);

  // ---- closing (io thread) ----
  void hardClose();
  void wakeDrainWaiters();

  void startClose(int code, const std::string& reason, base::Clock::duration limit,
                  std::function<void()> done);
  void sendClose();

  // ---- errors ----
  Error closedByPeer();
  Error opError(std::string_view op, const beast::error_code& ec);

  // ---- writing (write and queue) ----
  Status enqueueWrite(const Context& ctx, std::string text);
  Status queueOnLoop(Outgoing message);
  size_t backlog();
  // io thread: writes the queued messages one after another.
  void writeNext();
  void onWritten(const beast::error_code& ec);

  // ---- reading ----
  // Any thread, rmu held: has the io thread read on unless it already does, failed or is ahead.
  void resumeReadingLocked();
  // io thread: reads the next message.
  void readNext();
  void endReading(Error err);
  // io thread, reading with readEach: the failure that ended reading, once.
  void handOnReadEnd();
  // io thread: switches to handing each message to the handlers, the ones read ahead first.
  void startReadEach(std::function<void(std::string&)> message, std::function<void(Error)> end);
  void onRead(const beast::error_code& ec);

  // ---- opening ----
  void failOpen(const std::shared_ptr<Completion>& done, Error err);
  // Waits for the opening steps, then gives the connection over impl (ownLoop: the loop of its own,
  // else empty). When the context ends first, the connection is torn down and the steps' own
  // failure awaited (it then reports the context's end).
  static Result<std::shared_ptr<WebSocketConn>> opened(const Context& ctx, std::shared_ptr<Impl> impl,
                                                       Completion& done,
                                                       std::shared_ptr<base::EventLoop> ownLoop);
};

}  // namespace tovrel::provider
