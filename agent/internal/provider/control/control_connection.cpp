// A control connection's requests, one after another: each read as its frame arrives, checked,
// run and answered; its answers and events written from the queue; its deadlines.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/task_guard.h"
#include "agent/internal/provider/control/control_server_impl.h"

namespace tovrel::provider {

template <class Body>
void ControlConnection::turn(Body&& body) {
  if (!base::runGuarded(loop_.logger, "control task failed", "control connection",
                        std::forward<Body>(body))) {
    stopReading();
  }
}

void ControlConnection::startReading(std::chrono::milliseconds limit) {
  if (closed_ || finished_) return;
  reading_ = Reading::kFrame;
  frame_ = ControlFrameDecoder();
  readDeadline_ = base::Clock::now() + limit;
  armTimer();
  readSome();
}

void ControlConnection::catchUp() {
  if (reading_ == Reading::kFrame) turn([&] { readSome(); });
}

void ControlConnection::readSome() {
  while (!closed_ && reading_ == Reading::kFrame) {
    const size_t want = std::min(loop_.scratch.size(), frame_.wanted());
    const ssize_t got = ::recv(socket_.native_handle(), loop_.scratch.data(), want, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitFor(false);
    if (got <= 0) return stopReading();  // end of stream or a failed read: no answer
    // A bad length gets no answer either.
    if (!frame_.feed(std::string_view(loop_.scratch.data(), static_cast<size_t>(got)))) return stopReading();
    if (frame_.complete()) return frameArrived();
  }
}

void ControlConnection::frameArrived() {
  reading_ = Reading::kRunning;
  readDeadline_.reset();
  ControlRequest request;
  const bool decoded = decodeControlFrame(frame_.take(), request).has_value();
  if (!decoded || loop_.ctx.done()) return stopReading();
  if (!loop_.token.empty() && !base::constantTimeEqual(request.Token, loop_.token)) {
    respond("unauthorized",
            std::unexpected(ControlError{"unauthorized",
                                         "this request did not come from the Tovrel desktop app", false}));
    return stopReading();
  }
  base::secureZero(request.Token);
  auto call = decodeControlRequest(request);
  if (!call) {
    respond(request.ID, std::unexpected(ControlError{"invalid_request", call.error().text(), false}));
    return stopReading();
  }
  asked_ = true;
  if (!seen_.insert(request.ID).second) {
    respond(request.ID,
            std::unexpected(ControlError{"duplicate_request_id", "request id was already used", false}));
    return stopReading();
  }
  if (controlMethodOnlyReads(request.Method)) {
    auto outcome = dispatchControlRequest(*loop_.controller, loop_.ctx, *call);
    return answered(request.Method == MethodStateWatch::name, request.ID, std::move(outcome));
  }
  loop_.runOnPool(shared_from_this(), std::move(request), std::move(*call));
}

void ControlConnection::answered(bool watch, const std::string& id,
                                 std::expected<OJson, ControlError> outcome) {
  if (closed_) return;
  // A watch starts its events after its answer, which already shows the state up to its revision;
  // a later watch on the same connection is answered alike and starts nothing more.
  const bool startsWatching = watch && outcome.has_value() && !watching_;
  const uint64_t revision = startsWatching ? outcome->value("revision", uint64_t{0}) : 0;
  respond(id, std::move(outcome));
  if (closed_) return;
  if (startsWatching) {
    watching_ = true;
    shownRevision_ = revision;
  }
  startReading(loop_.limits.read);
}

void ControlConnection::respond(const std::string& id, std::expected<OJson, ControlError> outcome) {
  ControlResponse response;
  response.Version = kControlProtocolVersion;
  response.Type = std::string(kControlTypeResponse);
  response.ID = id;
  if (outcome) {
    response.Result = base::json::dump(*outcome);
  } else {
    response.Error = std::move(outcome.error());
  }
  auto encoded = response.toJson();
  if (!encoded) {
    response.Result.clear();
    response.Error = ControlError{"encode_error", "could not encode control response", false};
    encoded = response.toJson();
  }
  if (encoded) offer(std::move(*encoded));
}

void ControlConnection::stopReading() {
  if (closed_) return;
  reading_ = Reading::kStopped;
  readDeadline_.reset();
  watching_ = false;
  finished_ = true;
  if (!writeWaiting_) writeSome();  // sends what is queued, then closes
}

ControlConnection::Offer ControlConnection::offer(OJson item) {
  if (closed_) return Offer::kClosed;
  if (queue_.size() >= kControlQueueSlots) {
    close();  // a client that does not read is not waited for
    return Offer::kFull;
  }
  queue_.push_back(std::move(item));
  if (!writeWaiting_) writeSome();
  return Offer::kTaken;
}

void ControlConnection::stateChanged(const ControlSnapshot& snapshot, const OJson& payload,
                                     std::atomic<uint64_t>& sequence) {
  // A change that the answer (or the last event) already showed brings nothing.
  if (!watching_ || closed_ || snapshot.Revision <= shownRevision_) return;
  shownRevision_ = snapshot.Revision;
  OJson event = OJson::object();
  event["version"] = kControlProtocolVersion;
  event["type"] = kControlTypeEvent;
  event["event"] = kControlEventStateChanged;
  event["sequence"] = sequence.fetch_add(1) + 1;
  event["payload"] = payload;
  if (offer(std::move(event)) != Offer::kTaken) watching_ = false;
}

void ControlConnection::writeSome() {
  while (!closed_) {
    if (!sending_) {
      if (queue_.empty()) {
        if (finished_) close();
        return;
      }
      auto frame = encodeControlFrame(base::json::dump(queue_.front()));
      queue_.pop_front();
      if (!frame) return close();
      outFrame_ = std::move(*frame);
      outDone_ = 0;
      sending_ = true;
      writeDeadline_ = base::Clock::now() + loop_.limits.write;
    }
    const ssize_t put = ::send(socket_.native_handle(), outFrame_.data() + outDone_,
                               outFrame_.size() - outDone_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      armTimer();
      return waitFor(true);
    }
    if (put < 0) return close();
    outDone_ += static_cast<size_t>(put);
    if (outDone_ == outFrame_.size()) {
      sending_ = false;
      writeDeadline_.reset();
      std::string().swap(outFrame_);
    }
  }
}

// Waits until the socket can be read (or written), then reads (or writes) on. Called only after a
// read or write found nothing to do: the loop's descriptors report edges, not levels.
void ControlConnection::waitFor(bool write) {
  bool& waiting = write ? writeWaiting_ : readWaiting_;
  if (waiting) return;
  waiting = true;
  socket_.async_wait(
      write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
      [self = shared_from_this(), write](const boost::system::error_code& ec) {
        (write ? self->writeWaiting_ : self->readWaiting_) = false;
        if (ec || self->closed_) return;
        self->turn([&] { write ? self->writeSome() : self->readSome(); });
      });
}

// The timer waits for the earlier deadline. A wait that would fire too late is replaced; one that
// fires early (a deadline moved later) finds nothing due and waits again.
void ControlConnection::armTimer() {
  std::optional<base::Clock::time_point> next = readDeadline_;
  if (writeDeadline_ && (!next || *writeDeadline_ < *next)) next = writeDeadline_;
  if (!next || closed_ || (timerAt_ && *timerAt_ <= *next)) return;
  timerAt_ = next;
  timer_.expires_at(*next);
  timer_.async_wait(
      [self = shared_from_this(), generation = ++timerGeneration_](const boost::system::error_code& ec) {
        if (generation != self->timerGeneration_) return;  // replaced by a later wait
        self->timerAt_.reset();
        if (ec || self->closed_) return;
        self->turn([&] { self->timerFired(); });
      });
}

void ControlConnection::timerFired() {
  const auto now = base::Clock::now();
  if (writeDeadline_ && now >= *writeDeadline_) return close();  // a write that does not finish
  if (readDeadline_ && now >= *readDeadline_) {
    stopReading();  // no request in time: no answer
    if (closed_) return;
  }
  armTimer();
}

void ControlConnection::close() {
  if (closed_) return;
  const auto keep = shared_from_this();  // the loop may hold the last reference
  closed_ = true;
  finished_ = true;
  watching_ = false;
  reading_ = Reading::kStopped;
  queue_.clear();
  readDeadline_.reset();
  writeDeadline_.reset();
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  boost::system::error_code ignored;
  socket_.close(ignored);  // pending waits end with operation_aborted
  timer_.cancel();
  ++timerGeneration_;
  if (!onPool_) loop_.release(keep);
}

}  // namespace tovrel::provider
