#include "agent/internal/provider/gateway/websocket_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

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

// Follows the frames in the bytes that a connection receives, so that a frame header announcing
// more than the read limit is refused as soon as it arrives: Beast checks a length only once the
// payload comes, and a peer that announces a huge frame and sends nothing more would hold the
// reader until some other time-out. The opening handshake's HTTP head comes first and is skipped.
class FrameWatch {
 public:
  struct Refusal {
    int code = 0;
    std::string reason;
  };

  void setLimit(size_t limit) { limit_ = limit; }
  const std::optional<Refusal>& refusal() const { return refusal_; }

  // Follows the next bytes of the stream; returns how many of them come before a refused frame
  // header (all of them while none was refused).
  size_t see(const unsigned char* data, size_t size) {
    if (refusal_) return 0;
    const uint64_t start = position_;
    for (size_t i = 0; i < size;) {
      if (inHead_) {
        headEnd_ = (headEnd_ << 8) | data[i++];
        ++position_;
        inHead_ = (headEnd_ & 0xffffffffu) != 0x0d0a0d0au;
      } else if (remaining_ > 0) {
        const uint64_t skip = std::min<uint64_t>(remaining_, size - i);
        remaining_ -= skip;
        i += static_cast<size_t>(skip);
        position_ += skip;
      } else {
        if (headerBytes_ == 0) headerAt_ = position_;
        header_[headerBytes_++] = data[i++];
        ++position_;
        if (headerComplete()) endHeader();
        if (refusal_) return static_cast<size_t>(headerAt_ > start ? headerAt_ - start : 0);
      }
    }
    return size;
  }

 private:
  size_t headerSize() const {
    const unsigned len = header_[1] & 0x7fu;
    const size_t extended = len == 126 ? 2 : len == 127 ? 8 : 0;
    return 2 + extended + ((header_[1] & 0x80u) != 0 ? 4 : 0);
  }
  bool headerComplete() const { return headerBytes_ >= 2 && headerBytes_ == headerSize(); }
  void endHeader() {
    uint64_t length = header_[1] & 0x7fu;
    if (length == 126) {
      length = (uint64_t{header_[2]} << 8) | header_[3];
    } else if (length == 127) {
      length = 0;
      for (size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
      // A 64-bit length must leave its most significant bit clear.
      if ((length >> 63) != 0) {
        refusal_ = Refusal{kCloseProtocolError, "invalid frame length"};
        return;
      }
    }
    const unsigned opcode = header_[0] & 0x0fu;
    if (opcode == 0x1 || opcode == 0x2) message_ = 0;  // a new message; 0x0 continues it
    if (opcode <= 0x2) {
      if (limit_ > 0 && length > limit_ - std::min<uint64_t>(message_, limit_)) {
        refusal_ = Refusal{kCloseMessageTooBig, "read limited at " + std::to_string(limit_ + 1) + " bytes"};
        return;
      }
      message_ += length;
    }
    remaining_ = length;
    headerBytes_ = 0;
  }

  size_t limit_ = 0;
  bool inHead_ = true;
  uint32_t headEnd_ = 0;  // the last four bytes of the HTTP head
  uint64_t position_ = 0;
  uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  uint64_t message_ = 0;    // payload bytes of the current message so far
  std::array<unsigned char, 14> header_{};
  size_t headerBytes_ = 0;
  uint64_t headerAt_ = 0;
  std::optional<Refusal> refusal_;
};

// The stream under Beast's WebSocket layer (the socket, or TLS over it) with a FrameWatch on what
// it reads. Once a frame is refused, its header and everything after it stay from Beast: the next
// read that Beast makes tells the owner (onRefused) and then only drains the stream, and ends
// with the stream's own end or failure.
template <class Next>
class WatchedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit WatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  FrameWatch& watch() { return watch_; }
  // Runs on the stream's thread within a read; the owner must not start operations from it.
  void onRefused(std::function<void(const FrameWatch::Refusal&)> fn) { onRefused_ = std::move(fn); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (watch_.refusal()) {
      drain(std::forward<Handler>(handler));
      return;
    }
    next_.async_read_some(
        buffers, Seen<Buffers, std::decay_t<Handler>>{this, buffers, std::forward<Handler>(handler)});
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class Buffers, class Handler>
  struct Seen {
    WatchedStream* self;
    Buffers buffers;
    Handler handler;
    using executor_type = net::associated_executor_t<Handler, typename Next::executor_type>;
    executor_type get_executor() const {
      return net::get_associated_executor(handler, self->next_.get_executor());
    }
    void operator()(beast::error_code ec, size_t n) {
      size_t passed = 0;
      for (auto it = net::buffer_sequence_begin(buffers);
           it != net::buffer_sequence_end(buffers) && passed < n; ++it) {
        const net::mutable_buffer piece = *it;
        const size_t size = std::min(piece.size(), n - passed);
        const size_t fine = self->watch_.see(static_cast<const unsigned char*>(piece.data()), size);
        passed += fine;
        if (fine < size) break;
      }
      if (self->watch_.refusal() && passed == 0) {
        self->drain(std::move(handler));
        return;
      }
      handler(ec, passed);
    }
  };
  template <class Handler>
  struct Drained {
    WatchedStream* self;
    Handler handler;
    using executor_type = net::associated_executor_t<Handler, typename Next::executor_type>;
    executor_type get_executor() const {
      return net::get_associated_executor(handler, self->next_.get_executor());
    }
    void operator()(beast::error_code ec, size_t) {
      if (!ec) {
        self->next_.async_read_some(net::buffer(self->drainBuffer_), std::move(*this));
        return;
      }
      handler(ec, 0);
    }
  };
  template <class Handler>
  void drain(Handler&& handler) {
    if (!told_ && onRefused_) {
      told_ = true;
      onRefused_(*watch_.refusal());
    }
    next_.async_read_some(net::buffer(drainBuffer_),
                          Drained<std::decay_t<Handler>>{this, std::forward<Handler>(handler)});
  }

  Next next_;
  FrameWatch watch_;
  std::function<void(const FrameWatch::Refusal&)> onRefused_;
  bool told_ = false;
  std::array<char, 4096> drainBuffer_{};
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, WatchedStream<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
template <class Next>
void teardown(beast::role_type role, WatchedStream<Next>& stream, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

using PlainWs = websocket::stream<WatchedStream<tcp::socket>>;
using TlsWs = websocket::stream<WatchedStream<ssl::stream<tcp::socket>>>;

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

// Whether a text ends inside a UTF-8 character, its bytes before known to be valid: Beast checks
// a text message's UTF-8 as its frames arrive, but not that it ends on a whole character when its
// last frame is empty.
bool endsInsideCharacter(std::string_view text) {
  for (size_t back = 1; back <= std::min<size_t>(4, text.size()); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte
    const size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    return length > back;
  }
  return false;
}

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

  void setStreamOptions() {
    withWs([&](auto& ws) {
      // The limit is ours, for the close reason it gives; the frame watch applies it to each
      // frame header as it arrives.
      ws.read_message_max(0);
      ws.next_layer().watch().setLimit(readLimit);
      ws.next_layer().onRefused([weak = weak_from_this()](const FrameWatch::Refusal& refusal) {
        auto self = weak.lock();
        if (!self) return;
        net::post(self->ioc, [self, refusal] { self->refuseFrame(refusal.code, refusal.reason); });
      });
      ws.auto_fragment(false);
      // A client masks each message through this buffer, one socket write per fill: the default
      // of 4 KiB would cost twenty writes for one sealed chunk.
      ws.write_buffer_bytes(kWriteChunkBytes);
      ws.text(true);
    });
  }
  // io thread: a frame header that the watch refused; Beast reads nothing of it or after it. The
  // close frame goes out at once (after the messages already queued); the peer's answer cannot be
  // read, so the close ends when the peer closes the connection or at its limit. Reading ends
  // with the refusal's reason, after the messages read before the frame.
  void refuseFrame(int code, const std::string& reason) {
    if (frameRefused) return;
    frameRefused = true;
    startClose(code, reason, kOwnCloseLimit,
               [self = shared_from_this(), reason] { self->endReading(Error(reason)); });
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
      rdynamic.emplace(rbuf);
      ws.async_read_some(*rdynamic, want,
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
  void startReadEach(std::function<void(std::string&)> message, std::function<void(Error)> end) {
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
    if (frameRefused) return;  // the refusal ends reading
    if (ec) {
      endReading(opError("read", ec));
      return;
    }
    if (readLimit > 0 && rbuf.size() > readLimit) {
      std::string text = "read limited at " + std::to_string(readLimit + 1) + " bytes";
      rbuf = std::string();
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
    if (endsInsideCharacter(rbuf)) {
      // As Beast fails a message whose UTF-8 breaks off in a frame that carries bytes.
      Error err = opError("read", websocket::error::bad_frame_payload);
      rbuf = std::string();
      startClose(kCloseInvalidPayload, "", kOwnCloseLimit,
                 [self = shared_from_this(), err] { self->endReading(err); });
      return;
    }
    if (onMessage) {
      onMessage(rbuf);
      // What the handler left (it may have taken the text) makes room for the next message.
      if (rbuf.capacity() > kKeptReadBuffer) {
        rbuf = std::string();
      } else {
        rbuf.clear();
      }
      if (onMessage && !closed) readNext();
      return;
    }
    std::string message = std::move(rbuf);
    rbuf = std::string();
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

void setUpgradeHeaders(WebSocketConn::Impl& impl,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  impl.withWs([&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "tovrel-agent");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  });
}

// io thread: the client's opening handshake on the connected stream.
void clientHandshake(const std::shared_ptr<WebSocketConn::Impl>& p, const std::shared_ptr<Completion>& done,
                     const Target& target) {
  auto response = std::make_shared<websocket::response_type>();
  p->withWs([&](auto& ws) {
    ws.async_handshake(*response, target.hostHeader, target.path, [p, done, response](beast::error_code ec) {
      if (!ec) {
        done->complete(std::nullopt);
        return;
      }
      if (ec == websocket::error::upgrade_declined) {
        auto payload = std::make_shared<WebSocketConn::UpgradeRefused>();
        payload->status = response->result_int();
        p->failOpen(done, Error::withPayload(
                              "websocket upgrade refused with HTTP status " + std::to_string(payload->status),
                              payload));
        return;
      }
      p->failOpen(done, Error("websocket handshake: " + describe(ec)));
    });
  });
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
    auto& stream = impl->tls->next_layer().next_layer();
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
  setUpgradeHeaders(*impl, options.headers);
  auto done = std::make_shared<Completion>();
  std::shared_ptr<Impl> p = impl;
  net::post(p->ioc, [p, done, target] {
    auto where = target.host + ":" + target.port;
    auto handshake = [p, done, target] { clientHandshake(p, done, target); };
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
                               p->tls->next_layer().next_layer().async_handshake(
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

Result<std::shared_ptr<WebSocketConn>> WebSocketConn::dialConnected(const Context& ctx, int fd,
                                                                    const DialOptions& options) {
  auto target = parseTarget(options.url);
  if (target && target->tls) target = base::fail("a connected socket takes a ws:// URL");
  const bool ownLoop = !options.loop;
  auto loop = ownLoop ? EventLoop::create() : Result<std::shared_ptr<EventLoop>>(options.loop);
  if (!target || !loop) {
    ::close(fd);
    return base::fail(!target ? target.error() : loop.error());
  }
  auto impl = std::make_shared<Impl>(*loop, ownLoop);
  impl->readLimit = options.readLimit;
  impl->plain.emplace(impl->ioc);
  beast::error_code ec;
  impl->socket().assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail("adopt socket: " + describe(ec));
  }
  impl->setStreamOptions();
  setUpgradeHeaders(*impl, options.headers);
  auto done = std::make_shared<Completion>();
  net::post(impl->ioc, [p = impl, done, target = *target] { clientHandshake(p, done, target); });
  TOVREL_TRYV(awaitOpen(ctx, impl, *done));
  return std::shared_ptr<WebSocketConn>(new WebSocketConn(std::move(impl), ownLoop ? *loop : nullptr));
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
    p->tls->next_layer().next_layer().async_handshake(
        ssl::stream_base::server, [p, done, readUpgrade](beast::error_code ec) {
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

void WebSocketConn::readEach(std::function<void(std::string&)> onMessage, std::function<void(Error)> onEnd) {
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
