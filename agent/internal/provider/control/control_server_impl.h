// The inside of a ControlServer: its loop, which its connections share, and each accepted
// connection, whose requests are read, checked and answered in control_connection.cpp. Shared by
// control_server.cpp and control_connection.cpp; nothing else includes it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <thread>

#include "agent/internal/base/event_loop.h"
#include "agent/internal/base/repeated_log.h"
#include "agent/internal/base/task_threads.h"
#include "agent/internal/provider/control/control_server.h"

namespace tovrel::provider {

namespace asio = boost::asio;
using base::Status;
using base::UniqueFd;
using base::json::OJson;

// One accepted connection. Everything here runs on the loop's thread, except that a method which
// does not only read runs on a pool thread and hands its outcome back to the loop.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  enum class Offer { kTaken, kClosed, kFull };

  ControlConnection(ControlServer::Loop& loop, asio::io_context& io) : loop_(loop), socket_(io), timer_(io) {}

  // Takes the accepted descriptor; false (descriptor closed) when the loop cannot watch it.
  bool adopt(UniqueFd fd, boost::system::error_code& ec) {
    socket_.assign(fd.get(), ec);
    if (ec) return false;
    (void)fd.release();
    return true;
  }

  // Waits for the next request for at most `limit`, reading what is already there at once.
  void startReading(std::chrono::milliseconds limit);
  // A method's outcome, answered; then the next request is read.
  void answered(bool watch, const std::string& id, std::expected<OJson, ControlError> outcome);
  // The reading side stops: what is queued is still sent, then the connection closes.
  void stopReading();
  // Closes at once: queued items are dropped.
  void close();
  // Queues one record without waiting: taken, dropped (closed) or refused (full: closes).
  Offer offer(OJson item);
  // Queues a state.changed event when the snapshot is newer than what this connection has seen.
  void stateChanged(const ControlSnapshot& snapshot, const OJson& payload, std::atomic<uint64_t>& sequence);

  bool closed() const { return closed_; }
  // Whether a request of this connection passed its checks; until then its place can be taken.
  bool asked() const { return asked_; }
  // Reads what has already arrived, so that a request sent before its place is taken counts.
  void catchUp();
  uint64_t admission() const { return admission_; }
  void setAdmission(uint64_t n) { admission_ = n; }
  bool watching() const { return watching_; }
  bool onPool() const { return onPool_; }
  void setOnPool(bool on) { onPool_ = on; }

 private:
  enum class Reading { kFrame, kRunning, kStopped };

  void readSome();
  void frameArrived();
  void respond(const std::string& id, std::expected<OJson, ControlError> outcome);
  void writeSome();
  void waitFor(bool write);
  void armTimer();
  void timerFired();
  // Runs one turn of this connection; a stray exception ends the connection as a failed read.
  template <class Body>
  void turn(Body&& body);

  ControlServer::Loop& loop_;
  asio::posix::stream_descriptor socket_;
  asio::steady_timer timer_;  // the earlier of the read and the write deadline
  uint64_t timerGeneration_ = 0;
  std::optional<base::Clock::time_point> timerAt_;  // when the pending wait fires; none without one

  Reading reading_ = Reading::kStopped;
  ControlFrameDecoder frame_;  // the request being read
  std::optional<base::Clock::time_point> readDeadline_;
  bool readWaiting_ = false;
  std::set<std::string> seen_;  // request ids of this connection
  bool asked_ = false;
  uint64_t admission_ = 0;  // the order of admission: lower is older
  bool watching_ = false;
  uint64_t shownRevision_ = 0;  // the newest revision this connection was sent
  bool onPool_ = false;         // a method of this connection runs on the pool

  std::deque<OJson> queue_;  // waiting to be sent; at most kControlQueueSlots
  std::string outFrame_;     // the frame being sent
  size_t outDone_ = 0;       // bytes of it sent
  bool sending_ = false;
  std::optional<base::Clock::time_point> writeDeadline_;
  bool writeWaiting_ = false;
  bool finished_ = false;  // no more requests are taken: close once the queue is sent
  bool closed_ = false;
};

// The event loop, its connections and its threads.
struct ControlServer::Loop {
  Loop(std::shared_ptr<base::EventLoop> loop, const base::Context& parent, std::shared_ptr<AgentController> c,
       const ControlEndpoint& endpoint, ControlServerLimits l)
      : events(std::move(loop)),
        io(events->context()),
        controller(std::move(c)),
        logger(controller->options().Logger),
        refusals(logger),
        overSocket(endpoint.Network == kControlNetworkUnix),
        token(endpoint.Token),
        limits(l),
        listenWait(io),
        acceptPause(io),
        pool(std::chrono::seconds(30), 4) {
    std::tie(ctx, cancel) = base::Context::withCancel(parent);
  }

  // Starts the change fan-out and the accept task; the accept task is running on success.
  Status start(int listener);
  // Ends the server's context, closes every connection, waits for every task and thread.
  void shutdown();

  void acceptReady();
  void admit(UniqueFd connection);
  // Below the cap: true at once, else after closing the oldest connection that has not asked
  // anything; false when every place serves requests.
  bool makeRoom();
  // The open connection admitted first among those that have not asked anything; null when none.
  std::shared_ptr<ControlConnection> oldestWaiting() const;
  void closeAll();
  void runOnPool(const std::shared_ptr<ControlConnection>& conn, ControlRequest request, ControlCall call);
  void release(const std::shared_ptr<ControlConnection>& conn);
  void sendStateChanged();
  void fanOutChanges();

  // First, so that it ends last: everything below that waits on the loop uses its context.
  const std::shared_ptr<base::EventLoop> events;
  asio::io_context& io;
  const std::shared_ptr<AgentController> controller;
  const std::shared_ptr<base::Logger> logger;
  // Connections closed for want of room, threads or watching: a peer can make these repeat.
  base::RepeatedLog refusals;
  const bool overSocket;
  const std::string token;  // the TCP transport's secret; empty on the Unix socket
  const ControlServerLimits limits;
  base::Context ctx;  // the server's lifetime, a child of the context given at start
  base::CancelFunc cancel;
  base::DoneCallback ctxEnded;  // closes every connection when ctx ends
  std::atomic<uint64_t> sequence{0};
  std::atomic<bool> fanOutPending{false};

  // Loop thread only.
  asio::posix::stream_descriptor listenWait;  // the listener, watched (owned by the server)
  asio::steady_timer acceptPause;
  std::set<std::shared_ptr<ControlConnection>> connections;  // open, or closed with a method on the pool
  bool stopping = false;
  uint64_t admissions = 0;
  std::array<char, size_t{64} * 1024> scratch;  // each read of a body, before it is appended

  base::TaskThreads pool;  // the methods that do not only read
  std::thread fanOutThread;
};

}  // namespace tovrel::provider
