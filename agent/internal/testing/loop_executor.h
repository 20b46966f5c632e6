// LoopExecutor: serves a blocking stand-in executor the way the worker process's proxy serves
// requests: on an event loop of its own (Start, on the loop's thread), so that the gateway session
// runs over it what it runs in production. Each request's blocking Execute runs on a thread of its
// own; every message it sends is handed to the request's ResponseSink on the loop, and its call
// waits there until the message went out (and while the receiver asks it to pause). Its end is
// posted to the loop. The cancel handle ends the request at once, as the proxy does: done gets the
// error, the request's context is cancelled, and whatever it still sends is dropped.
// A subclass calls waitRequests() first in its destructor. Thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/event_loop.h"
#include "agent/internal/base/task_threads.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/provider/gateway/execution_environment.h"
#include "agent/internal/provider/workerproto/response_sink.h"

namespace tovrel::testing {

class LoopExecutor : public provider::ExecutionEnvironment {
 public:
  ~LoopExecutor() override;
  LoopExecutor(const LoopExecutor&) = delete;
  LoopExecutor& operator=(const LoopExecutor&) = delete;

  std::shared_ptr<base::EventLoop> Loop() const override { return loop_; }
  CancelCall Start(const provider::IncomingRequest& request, provider::ResponseSink send,
                   std::function<void(base::Status)> done) override;

  // The request's blocking work on the calling thread, with the request's context; send may
  // block while the receiver catches up.
  virtual base::Status Execute(const base::Context& ctx, const protocol::Message& message,
                               const provider::ResponseSink& send) = 0;

 protected:
  explicit LoopExecutor(std::shared_ptr<base::EventLoop> loop);
  // Waits until no request's Execute runs; with cancel, first ends every request's context.
  void waitRequests(bool cancel = false);

 private:
  struct Call;

  std::shared_ptr<base::EventLoop> loop_;
  base::Context lifetime_;  // the parent of every request's context
  base::CancelFunc endLifetime_;
  base::TaskThreads threads_;
};

}  // namespace tovrel::testing
