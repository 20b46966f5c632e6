// The controller's background tasks (the sensor task, sharing starts, session watchers, the engine
// test) on one set of reused threads, and `DoneSignal`, the end of one task that others wait for.
// Both are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/task_threads.h"

namespace tovrel::provider {

// The end of one task, raised once and waited for by any number of others: a stop waits for the
// start task and the engine test, but not for the session watchers that run beside them.
class DoneSignal {
 public:
  DoneSignal() { std::tie(ctx_, raise_) = base::Context::withCancel(base::Context::background()); }
  void raise() const { raise_(); }
  void wait() const { ctx_.wait(); }

 private:
  base::Context ctx_;
  base::CancelFunc raise_;
};

class BackgroundTasks {
 public:
  // Starts a task's thread by calling start, which returns the error of a thread that cannot
  // start; a test fails it in start's place.
  using SpawnHook =
      std::function<base::Status(std::string_view task, const std::function<base::Status()>& start)>;

  // hook may be empty: start is called.
  BackgroundTasks(std::shared_ptr<base::Logger> logger, SpawnHook hook)
      : logger_(std::move(logger)), hook_(std::move(hook)) {}

  // Runs fn on a task of its own; a stray exception ends it with an ERROR line naming the task.
  // Error: "start the <name> task: ..." when no thread can be started (fn has not run then).
  base::Status spawn(std::string name, std::function<void()> fn);
  // Waits until no task runs (tasks spawned meanwhile included).
  void waitAll() { threads_.waitAll(); }

 private:
  const std::shared_ptr<base::Logger> logger_;
  const SpawnHook hook_;
  base::TaskThreads threads_;
};

}  // namespace tovrel::provider
