/*
 * Keeps a connection's state in one shared Impl, whose socket work runs on the loop's thread.
 * Writers fill wqueue under wmu, and the chain writeNext, onWritten, writeNext sends one message
 * at a time. Reading runs the chain readNext, onRead, which fills rqueue under rmu for read() or,
 * after readEach(), hands messages straight to a handler. A close lets the active write chain run
 * dry, sends the close frame and ends in hardClose, which shuts the socket and releases whoever
 * waits. Opening resolves, connects and upgrades on the loop while the caller waits in opened().
 */
#include "agent/internal/provider/gateway/websocket_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include "agent/internal/base/url.h"
#include "agent/internal/provider/gateway/websocket_conn_impl.h"

namespace tovrel::provider {

namespace {

// Limit of the close handshake that the connection starts itself (over-long or binary message).
constexpr auto kOwnCloseLimit = std::chrono::seconds(5);
// A close reason is at most 123 bytes on the wire.
constexpr size_t kMaxCloseReason = 123;
// Bytes that may wait in the write queue before a writer waits for it to drain. A queued message
// is as good as written: a finished socket write only means the kernel holds the bytes.
constexpr size_t kWriteBuffer = 1 << 20;
// The size of Beast's write buffer: a 600 KiB message is masked and sent in three fills (256 + 256
// + 88).
constexpr size_t kWriteChunkBytes = 256 << 10;
// The read buffer serves message after message (a fresh one would be allocated and grown, with
// its pages faulted in, for every read); it is kept up to this size.
constexpr size_t kKeptReadBuffer = 4 << 20;
// Whole messages that the io thread reads ahead of the reader before it pauses, in bytes: the next
// message is read while the reader handles the last one, with no hand-off per message.
constexpr size_t kReadAhead = 4 << 20;

// Whether a text ends inside a UTF-8 character, its bytes before known to be valid: Beast checks
// a text message's UTF-8 as its frames arrive, but not that it ends on a whole character when its
// last frame is empty.
bool endsInsideCharacter(std::string_view text) {
  // Steps back over continuation bytes to the lead byte and compares the length it announces with
  // the bytes present. For E2 82, the lead byte is found at back = 2 and announces 3, so the text
  // is cut off; for C3 A9 it announces 2 and the text is whole. An empty text skips the loop and
  // counts as whole.
  for (size_t back = 1; back <= std::min<size_t>(4, text.size()); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xc0) == 0x80) continue;  // a continuation byte
    const size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    return length > back;
  }
  return false;
}

// Parses only and looks nothing up. It expects an IPv6 literal without its brackets, as
// Target::host holds it.
bool isIPAddress(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

WebSocketConn::WebSocketConn(std::shared_ptr<Impl> impl, std::shared_ptr<base::EventLoop> ownLoop)
    : impl_(std::move(impl)), ownLoop_(std::move(ownLoop)) {}

WebSocketConn::~WebSocketConn() {
  // Posted because the socket belongs to the loop's thread. The handler holds its own reference,
  // so the Impl outlives this object until the close has run.
  net::post(impl_->ioc, [self = impl_] { self->hardClose(); });
  impl_.reset();
  // A loop of the connection's own ends once the close and every handler have run.
  ownLoop_.reset();
}

void WebSocketConn::Impl::setStreamOptions() {
  withWs([&](auto& ws) {
    // The limit is ours, for the close reason it gives; the frame watch applies it to each
    // frame header as it arrives.
    ws.read_message_max(0);
    ws.next_layer().watch().setLimit(readLimit);
    // The callback is stored in a stream that the Impl owns, so a strong reference here would be a
    // cycle that keeps both alive for good. The refusal is posted so that the close starts from a
    // fresh handler and not from inside the read that found the bad header.
    ws.next_layer().onRefused([weak = weak_from_this()](const FrameWatch::Refusal& refusal) {
      auto self = weak.lock();
      if (!self) return;
      net::post(self->ioc, [self, refusal] { self->refuseFrame(refusal.code, refusal.reason); });
    });
    // Each message goes out as a single frame.
    ws.auto_fragment(false);
    // A client masks each message through this buffer, one socket write per fill: the default
    // of 4 KiB would cost twenty writes for one sealed chunk.
    ws.write_buffer_bytes(kWriteChunkBytes);
    ws.text(true);
  });
}

// The descriptor is released only once the socket has accepted it. On failure fd still owns it and
// closes it on return; on success closing is up to the socket.
Status WebSocketConn::Impl::adopt(base::UniqueFd fd) {
  beast::error_code ec;
  socket().assign(tcp::v4(), fd.get(), ec);
  if (ec) return base::fail("adopt socket: " + describe(ec));
  (void)fd.release();
  return {};
}

// Sets frameRefused first, so that onRead ignores whatever the read under way still reports and
// the reader gets this reason instead. The reader learns of it once the close has completed or its
// limit has passed, because endReading runs as a close waiter. A second refusal is dropped.
void WebSocketConn::Impl::refuseFrame(int code, const std::string& reason) {
  if (frameRefused) return;
  frameRefused = true;
  startClose(code, reason, kOwnCloseLimit,
             [self = shared_from_this(), reason] { self->endReading(Error(reason)); });
}

// Loop's thread only, and may be called repeatedly: the first call shuts the socket, later ones
// just run waiters added since. startClose relies on that when the connection is already closed.
void WebSocketConn::Impl::hardClose() {
  if (!closed) {
    closed = true;
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    closeTimer.cancel();
    if (resolver) resolver->cancel();
    std::lock_guard lock(wmu);
    wclosed = true;
    // An earlier write error stays, so writers see the first cause. Only the queue is emptied:
    // writingNow may still be in use by a write that has not reported back, and onWritten lets go
    // of it.
    if (!wfailed) wfailed = Error("connection closed");
    wqueue.clear();
    wqueued = 0;
    wcv.notify_all();
  }
  // The list is moved out before the calls, so a waiter that adds another does not change the
  // vector being walked, and each waiter runs once.
  auto waiters = std::move(closeWaiters);
  closeWaiters.clear();
  for (auto& w : waiters) w();
  wakeDrainWaiters();
}

void WebSocketConn::Impl::wakeDrainWaiters() {
  if (drainWaiters.empty()) return;
  // A waiter may queue more and call whenDrained again; with the list moved out, it registers for
  // the next round instead of growing the one being walked.
  auto waiters = std::move(drainWaiters);
  drainWaiters.clear();
  for (auto& w : waiters) w();
}

// Loop's thread only. The first call fixes code, reason and limit; a later one only adds its
// waiter to the same close. If the connection is closed already, or the opening handshake has not
// finished, there is no handshake to do and hardClose runs the waiter at once.
void WebSocketConn::Impl::startClose(int code, const std::string& reason, base::Clock::duration limit,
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
    // Refusing new messages and looking at wactive happen under one lock. A message is therefore
    // either already in the chain, which sends it before the close frame, or refused.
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

void WebSocketConn::Impl::sendClose() {
  // The limit may have run out while the close waited for the queue.
  if (closed) return;
  withWs([&](auto& ws) {
    // The outcome does not matter: whether the peer answered or the handshake failed, the socket
    // is closed next.
    ws.async_close(deferredReason, [self = shared_from_this()](beast::error_code) { self->hardClose(); });
  });
}

// Call it once an operation has failed with Beast's closed error, when ws.reason() holds the
// peer's frame. The copy under mu serves peerClose() on other threads, and the payload lets a
// caller tell this case from other failures without parsing the text.
Error WebSocketConn::Impl::closedByPeer() {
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

// The peer's close is tested first, so its code and reason are kept even if the socket has been
// closed since. After that, an error on a closed connection is put down to the close and not
// reported as a socket failure.
Error WebSocketConn::Impl::opError(std::string_view op, const beast::error_code& ec) {
  if (ec == websocket::error::closed) return closedByPeer();
  if (closed) return Error("connection closed");
  return Error(std::string(op) + ": " + describe(ec));
}

Status WebSocketConn::Impl::enqueueWrite(const Context& ctx, std::string text) {
  std::unique_lock lock(wmu);
  if (wfailed) return base::fail(*wfailed);
  if (wclosed) return base::fail("connection closed");
  // The message counts and is queued before the limit is checked, so one larger than 1 MiB is
  // accepted too. If the context ends during the wait below, the caller gets its error, yet the
  // message stays queued and may still go out.
  wqueued += text.size();
  wqueue.push_back(Outgoing::owning(std::move(text)));
  // wactive says that a write chain is running or posted. Setting it under wmu keeps two writers
  // from starting two chains, which would overlap socket writes.
  if (!wactive) {
    wactive = true;
    net::post(ioc, [self = shared_from_this()] { self->writeNext(); });
  }
  // With 900 KiB waiting, a 100 KiB message returns at once (1000 KiB); another of 100 KiB makes
  // 1100 KiB, over the 1024 allowed, and waits.
  if (wqueued + winflight <= kWriteBuffer) return {};
  // The callback locks wmu as well, so registering it with the lock held could deadlock if the
  // context has already ended.
  lock.unlock();
  bool ended = false;  // guarded by wmu
  auto registration = ctx.onDone([&] {
    std::lock_guard g(wmu);
    ended = true;
    wcv.notify_all();
  });
  lock.lock();
  // wclosed is left out on purpose of this condition: a close that has begun still sends what is
  // queued, so the writer waits for that drain.
  wcv.wait(lock, [&] { return wqueued + winflight <= kWriteBuffer || wfailed || ended; });
  Status result;
  if (wfailed) {
    result = base::fail(*wfailed);
  } else if (ended) {
    result = base::fail(ctx.errOrCanceled());
  }
  // The registration goes only once wmu is free: its end waits for a callback that is running,
  // and one that the context's end started at this moment waits for wmu.
  lock.unlock();
  return result;
}

// Does not wait and sets no bound, as blocking here would stop the loop that does the writing; the
// caller holds back by means of backlogged() and whenDrained().
Status WebSocketConn::Impl::queueOnLoop(Outgoing message) {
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
  // Already on the loop's thread, so the chain starts without a post, but only after wmu is free:
  // writeNext locks it itself.
  if (start) writeNext();
  return {};
}

// The message being written counts in full until its write completes.
size_t WebSocketConn::Impl::backlog() {
  std::lock_guard lock(wmu);
  return wqueued + winflight;
}

void WebSocketConn::Impl::writeNext() {
  bool have = false;
  bool drained = false;
  {
    std::lock_guard lock(wmu);
    if (closed || wqueue.empty()) {
      // The chain ends under the same lock that found the queue empty. A writer that comes next
      // sees wactive false and starts a new chain, so no message is left lying.
      wactive = false;
      wcv.notify_all();
    } else {
      // async_write refers to the bytes without copying them, so they stay in this member until
      // onWritten.
      writingNow = std::move(wqueue.front());
      wqueue.pop_front();
      wqueued -= writingNow.size();
      winflight = writingNow.size();
      have = true;
    }
    drained = wqueued + winflight <= kWriteBuffer;
  }
  if (!have) {
    // The chain has run dry, so the close frame that startClose held back now follows the last
    // message.
    if (closeDeferred) {
      closeDeferred = false;
      sendClose();
    }
  } else {
    withWs([&](auto& ws) {
      ws.async_write(net::buffer(writingNow.data(), writingNow.size()),
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); });
    });
  }
  // Last: a waiter may queue the next message at once.
  if (drained) wakeDrainWaiters();
}

void WebSocketConn::Impl::onWritten(const beast::error_code& ec) {
  writingNow.release();
  std::optional<Error> err;
  // Done before wmu is taken, since opError may lock mu; the two locks are not nested.
  if (ec) err = opError("write", ec);
  {
    std::lock_guard lock(wmu);
    winflight = 0;
    if (err && !wfailed) wfailed = std::move(err);
    // After a failure the queued messages are dropped, so the writeNext below finds nothing and
    // ends the chain in the usual way.
    if (ec) {
      wqueue.clear();
      wqueued = 0;
    }
    wcv.notify_all();
  }
  writeNext();
}

// The caller holds rmu. reading is true while a read chain runs or is posted, which keeps it to
// one. A chain that paused at 4 MiB starts again here once a reader has made room.
void WebSocketConn::Impl::resumeReadingLocked() {
  if (reading || rfailed || rqueued >= kReadAhead) return;
  reading = true;
  net::post(ioc, [self = shared_from_this()] { self->readNext(); });
}

void WebSocketConn::Impl::readNext() {
  if (closed) {
    endReading(Error("connection closed"));
    return;
  }
  size_t want = size_t{1} << 20;
  // Asks for at most one byte past the limit: with a limit of 100 and 40 bytes held, want is 61,
  // so rbuf can reach 101, enough to show the excess. The subtraction needs rbuf to be within the
  // limit, which onRead checks before it reads on.
  if (readLimit > 0) want = std::min(want, readLimit + 1 - rbuf.size());
  withWs([&](auto& ws) {
    // The adaptor has to live until the read completes, hence a member.
    rdynamic.emplace(rbuf);
    ws.async_read_some(*rdynamic, want,
                       [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  });
}

// The first error stays. Messages in rqueue are untouched, so read() still hands them out before
// it reports the failure. The handler runs after rmu is free.
void WebSocketConn::Impl::endReading(Error err) {
  {
    std::lock_guard lock(rmu);
    if (!rfailed) rfailed = std::move(err);
    reading = false;
    rcv.notify_all();
  }
  if (onReadEnd) handOnReadEnd();
}

void WebSocketConn::Impl::handOnReadEnd() {
  // Both handlers are cleared before the call, so the end is reported once and no message follows
  // it.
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

void WebSocketConn::Impl::startReadEach(std::function<void(std::string&)> message,
                                        std::function<void(Error)> end) {
  onMessage = std::move(message);
  onReadEnd = std::move(end);
  bool failed = false;
  bool active = false;
  // Hands over what was read ahead, one message per lock, so the handler runs without rmu. On
  // finding the queue empty it claims reading under the same lock; no second chain can be posted
  // in between.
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

void WebSocketConn::Impl::onRead(const beast::error_code& ec) {
  if (frameRefused) return;  // the refusal ends reading
  if (ec) {
    endReading(opError("read", ec));
    return;
  }
  // Counts the bytes gathered over all frames of the message so far. At a limit of 100 the check
  // fires at 101, the number the error text gives. The buffer is freed at once, not after the
  // close.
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
  // The next frame or part is appended to the same rbuf.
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
    // The handler may have ended the reading or closed the connection.
    if (onMessage && !closed) readNext();
    return;
  }
  std::string message = std::move(rbuf);
  rbuf = std::string();
  // Taken before waiting for rmu, so readAt is not delayed by a reader that holds the lock.
  const auto at = base::Clock::now();
  bool more = false;
  {
    std::lock_guard lock(rmu);
    rqueued += message.size();
    rqueue.push_back(Received{std::move(message), at});
    // With 3 MiB queued, a message of 2 MiB makes 5 and the chain pauses. Taking the first leaves
    // 2, and read() starts it again.
    more = rqueued < kReadAhead;
    if (!more) reading = false;
    rcv.notify_all();
  }
  if (more) readNext();
}

void WebSocketConn::Impl::failOpen(const std::shared_ptr<Completion>& done, Error err) {
  // Closed before completing, so the waiting caller does not return with the socket still open.
  hardClose();
  done->complete(std::move(err));
}

// Blocks until the loop reports the handshake, so it must not run on the loop's own thread. If the
// context ends first, hardClose aborts the step under way, and the second wait lasts until that
// step has reported; the context's error is returned even if the handshake succeeded meanwhile.
Result<std::shared_ptr<WebSocketConn>> WebSocketConn::Impl::opened(const Context& ctx,
                                                                   std::shared_ptr<Impl> impl,
                                                                   Completion& done,
                                                                   std::shared_ptr<base::EventLoop> ownLoop) {
  if (!done.waitOrEnd(ctx)) {
    net::post(impl->ioc, [impl] { impl->hardClose(); });
    done.wait();
    return base::fail(ctx.errOrCanceled());
  }
  {
    std::lock_guard lock(done.mu);
    if (done.error) return base::fail(*done.error);
  }
  return std::shared_ptr<WebSocketConn>(new WebSocketConn(std::move(impl), std::move(ownLoop)));
}

namespace {

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;  // as the Host header has it
  std::string path;        // path and query
};

// A wss URL with host gw and nothing else yields port 443, Host header gw and path "/"; the ws
// form differs in port 80 and no TLS.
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

void setUpgradeHeaders(WebSocketConn::Impl& impl,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  impl.withWs([&](auto& ws) {
    // The decorator runs later, when the handshake builds its request, so it holds a copy of the
    // headers. set replaces a field of the same name: a caller's User-Agent wins, and of two equal
    // names the last one counts.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "tovrel-agent");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
  });
}

// io thread: the client's opening handshake on the connected stream.
void clientHandshake(const std::shared_ptr<WebSocketConn::Impl>& p, const std::shared_ptr<Completion>& done,
                     const Target& target) {
  // Beast fills this in until the handshake completes; the handler's reference keeps it alive that
  // long.
  auto response = std::make_shared<websocket::response_type>();
  p->withWs([&](auto& ws) {
    ws.async_handshake(*response, target.hostHeader, target.path, [p, done, response](beast::error_code ec) {
      if (!ec) {
        done->complete(std::nullopt);
        return;
      }
      if (ec == websocket::error::upgrade_declined) {
        auto payload = std::make_shared<WebSocketConn::UpgradeRefused>();
        // Carries the status as a number, so callers can tell a server's refusal from a network
        // failure.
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
  auto loop = ownLoop ? TOVREL_TRY(base::EventLoop::create()) : options.loop;
  auto impl = std::make_shared<Impl>(loop, ownLoop, options.readLimit);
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
    // Chain verification alone would accept a valid certificate issued for another host; this also
    // matches the certificate against target.host.
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    // Server name indication carries host names only, never address literals.
    if (!isIPAddress(target.host) && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
      return base::fail("set TLS server name");
    }
  } else {
    impl->plain.emplace(impl->ioc);
  }
  // Held in the Impl so that hardClose can cancel a lookup when the dial is given up.
  impl->resolver.emplace(impl->ioc);
  // Needs the stream chosen above, and has to precede the handshake, as do the headers.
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
                               // The connect may have succeeded just before a hardClose ran;
                               // without this check the handshake would start on a closed socket.
                               if (!ec && p->closed) ec = net::error::operation_aborted;
                               if (ec) {
                                 p->failOpen(done, Error("dial " + where + ": " + describe(ec)));
                                 return;
                               }
                               beast::error_code ignored;
                               // Small messages go out at once instead of waiting for earlier ones
                               // to be acknowledged. The connection works without it, so a failure
                               // is ignored.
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
  // Only a loop made here is handed on to end with the connection; a shared one stays with its
  // owner.
  return Impl::opened(ctx, std::move(impl), *done, ownLoop ? loop : nullptr);
}

Result<std::shared_ptr<WebSocketConn>> WebSocketConn::dialConnected(const Context& ctx, int fd,
                                                                    const DialOptions& options) {
  base::UniqueFd socket(fd);  // closed on every failure
  auto target = TOVREL_TRY(parseTarget(options.url));
  if (target.tls) return base::fail("a connected socket takes a ws:// URL");
  const bool ownLoop = !options.loop;
  auto loop = ownLoop ? TOVREL_TRY(base::EventLoop::create()) : options.loop;
  auto impl = std::make_shared<Impl>(loop, ownLoop, options.readLimit);
  impl->plain.emplace(impl->ioc);
  TOVREL_TRYV(impl->adopt(std::move(socket)));
  impl->setStreamOptions();
  setUpgradeHeaders(*impl, options.headers);
  auto done = std::make_shared<Completion>();
  net::post(impl->ioc, [p = impl, done, target] { clientHandshake(p, done, target); });
  return Impl::opened(ctx, std::move(impl), *done, ownLoop ? loop : nullptr);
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
  // Declared after registration and so released before it: ending the registration waits for a
  // running callback, and that callback needs rmu.
  std::unique_lock lock(p->rmu);
  p->resumeReadingLocked();
  p->rcv.wait(lock, [&] { return !p->rqueue.empty() || p->rfailed || ended; });
  // Once the context has ended, a queued message is not handed out; the call reports the read
  // failure if there is one, or else breaks reading for good.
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
  // With the context already ended nothing is queued, unlike an end that comes while enqueueWrite
  // waits.
  if (auto err = ctx.err()) return base::fail(*err);
  return impl_->enqueueWrite(ctx, std::move(text));
}

void WebSocketConn::closeAsync(int code, const std::string& reason, base::Clock::duration limit,
                               std::function<void()> done) {
  net::post(impl_->ioc, [self = impl_, code, reason, limit, done = std::move(done)]() mutable {
    self->startClose(code, reason, limit, std::move(done));
  });
}

// Waits for work on the loop, so calling it from the loop's thread would block forever; there, use
// closeAsync. The same holds for closeNow.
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
  // At least 1, because 0 would select the system's default time-out instead of a short one.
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
  // On the loop's thread dispatch runs this inline, so messages read ahead may reach onMessage
  // before readEach returns; from another thread it is queued.
  net::dispatch(impl_->ioc,
                [self = impl_, onMessage = std::move(onMessage), onEnd = std::move(onEnd)]() mutable {
                  self->startReadEach(std::move(onMessage), std::move(onEnd));
                });
}

Status WebSocketConn::queue(Outgoing message) { return impl_->queueOnLoop(std::move(message)); }

bool WebSocketConn::backlogged() const { return impl_->backlog() > kWriteBuffer; }

void WebSocketConn::whenDrained(std::function<void()> fn) {
  // closed and drainWaiters have no lock because they belong to the loop's thread. fn may run
  // before this returns; otherwise writeNext or hardClose runs it.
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
