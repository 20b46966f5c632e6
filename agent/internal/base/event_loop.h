// EventLoop: one Asio io_context and the one thread that runs it. The gateway session, its
// WebSocket connection and the worker process's pipes share one, so that a request and its
// answer cross no thread between the worker's pipe and the gateway's socket; the control server
// serves its connections on one of its own.
// Thread-safe: post from any thread; handlers run on the loop's thread, one at a time.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"

namespace tovrel::base {

class EventLoop {
 public:
  // Starts the loop's thread. Fails with "start event loop: <cause>" when no thread can be
  // started. An exception that escapes a handler is logged there as `failure` with the task's
  // name, when there is one (on standard error without a logger), and the loop runs on.
  static Result<std::shared_ptr<EventLoop>> create(std::shared_ptr<Logger> logger = nullptr,
                                                   std::string failure = "event loop handler failed",
                                                   std::string task = "");
  // Lets the loop end once its handlers have run, and waits for that, except on the loop's own
  // thread (the last owner let go inside a handler), where the thread ends by itself. An owner
  // whose own objects use context() calls it before they go: the context lives as long as the
  // loop. Later calls do nothing.
  void stop();
  // As stop().
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return core_->ioc; }
  // Whether the caller runs on the loop's thread.
  bool inLoop() const { return std::this_thread::get_id() == threadID_; }
  template <class F>
  void post(F&& fn) {
    boost::asio::post(core_->ioc, std::forward<F>(fn));
  }
  // Waits until every handler posted before the call has run; not on the loop's thread. An owner
  // calls it before letting go, so that the handlers that hold the last references to the loop
  // (a connection closing, a session's timers) have run and the loop ends with its owner: a thread
  // left to end by itself may still be running when the process exits.
  void drain();

 private:
  struct Core {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  };
  EventLoop() = default;

  // Shared with the thread, so that the context outlives a loop whose owner let go on the thread.
  std::shared_ptr<Core> core_ = std::make_shared<Core>();
  std::thread thread_;
  std::thread::id threadID_;
};

}  // namespace tovrel::base
