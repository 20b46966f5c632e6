// The inside of a Runner's connected session: its state on the loop and its accepted requests.
// Shared by runner.cpp (the connection, its gateway messages and heartbeats) and
// runner_requests.cpp (the run requests); nothing else includes it.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/gateway/runner.h"
#include "agent/internal/provider/gateway/websocket_conn.h"

namespace tovrel::provider {

inline int64_t unixMillis(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline protocol::Message envelope(std::string_view type, std::string requestID = {}) {
  protocol::Message m;
  m.Type = std::string(type);
  m.RequestID = std::move(requestID);
  return m;
}

// One accepted request of a session (loop).
struct Runner::Request {
  std::string id;
  bool slotHeld = true;
  bool finished = false;
  ExecutionEnvironment::CancelCall cancel;              // ends the request early
  std::unique_ptr<boost::asio::steady_timer> deadline;  // when the request has one
};

// One connected session. Shared by the loop's handlers and the executor's requests, which may outlive
// it briefly. Fields marked "loop" are used on the loop's thread only.
struct Runner::Session {
  Session(std::shared_ptr<WebSocketConn> c, std::shared_ptr<base::EventLoop> l, int64_t slotCount,
          std::string model)
      : conn(std::move(c)),
        loop(std::move(l)),
        modelID(std::move(model)),
        freeSlots(slotCount),
        heartbeat(loop->context()),
        heartbeatGrace(loop->context()) {}

  std::shared_ptr<WebSocketConn> conn;
  std::shared_ptr<base::EventLoop> loop;
  base::Context ctx;
  base::CancelFunc cancel;
  std::string modelID;  // what run requests must name

  std::unordered_map<std::string, std::shared_ptr<Request>> active;  // loop
  // The request places, taken without waiting (loop): an exact count, so a request that fits is
  // never refused.
  int64_t freeSlots;
  bool admissionReceived = false;            // loop
  bool readEnded = false;                    // loop: no further gateway message is handled
  bool ended = false;                        // loop: the session is torn down
  boost::asio::steady_timer heartbeat;       // loop
  boost::asio::steady_timer heartbeatGrace;  // loop
  base::Clock::time_point nextBeat;          // loop

  // What connectOnce waits for: the admission and the session's end.
  std::mutex eventsMu;
  std::condition_variable eventsCv;
  std::optional<protocol::AdmissionReady> admitted;  // guarded by eventsMu
  std::deque<base::Error> taskErrors;                // guarded by eventsMu

  // Blocking, any thread but the loop's.
  base::Status send(const base::Context& c, const protocol::Message& m) const {
    return conn->write(c, m.Encode() + "\n");
  }
  // Loop: queued without waiting.
  base::Status queue(const protocol::Message& m) const {
    return conn->queue(Outgoing::owning(m.Encode() + "\n"));
  }

  void sendFailure(const std::string& requestID, const char* code, const char* message,
                   bool retryable) const {
    auto m = envelope(protocol::msgtype::kRequestFailed, requestID);
    m.Failure = protocol::RequestFailure{code, message, retryable};
    (void)queue(m);
  }

  void putAdmission(const protocol::AdmissionReady& a) {
    std::lock_guard lock(eventsMu);
    admitted = a;
    eventsCv.notify_all();
  }
  void putTaskError(base::Error e) {
    std::lock_guard lock(eventsMu);
    taskErrors.push_back(std::move(e));
    eventsCv.notify_all();
  }

  void freeSlot(Request& request) {
    if (!request.slotHeld) return;
    request.slotHeld = false;
    freeSlots++;
  }
  void cancelRequest(const std::string& id) {
    auto it = active.find(id);
    if (it == active.end()) return;
    auto cancelFn = it->second->cancel;  // the entry stays until finish
    if (cancelFn) cancelFn(base::Error::canceled());
  }
  void finish(const std::shared_ptr<Request>& request) {
    auto it = active.find(request->id);
    if (it != active.end() && it->second == request) active.erase(it);
    if (request->deadline) request->deadline->cancel();
  }
  // The run failed: every request in flight ends as failed with why (its request_failed is
  // queued now, ahead of the close that follows), and no further gateway message is taken.
  void failAll(const base::Error& why) {
    readEnded = true;
    auto requests = active;  // a copy: each end takes its own entry out
    for (auto& [id, request] : requests) {
      auto cancelFn = request->cancel;
      if (cancelFn) cancelFn(why);
    }
  }
  void cancelAll() {
    auto requests = std::move(active);
    active.clear();
    for (auto& [id, request] : requests) {
      auto cancelFn = request->cancel;  // a copy: the request's end lets go of its own
      if (cancelFn) cancelFn(base::Error::canceled());
    }
  }
};

}  // namespace tovrel::provider
