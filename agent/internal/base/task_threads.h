// TaskThreads: runs every task at once on a thread of its own, as starting a thread per task
// would, but a thread whose task has ended waits a while for the next one instead of ending:
// starting a thread costs more than a short request takes to reach its backend. Each task runs
// under the one catch of base/task_guard: an exception it lets escape is logged on standard
// error and its thread stays. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tovrel::base {

class TaskThreads {
 public:
  // A thread with no task ends after idleFor; at most maxIdle threads wait at a time.
  explicit TaskThreads(std::chrono::milliseconds idleFor = std::chrono::seconds(30), size_t maxIdle = 16);
  // Waits for the tasks that run, then ends every thread.
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  // Starts fn now, on a waiting thread or a new one. Throws std::system_error when there is no
  // waiting thread and none can be started; fn has not run then.
  void spawn(std::function<void()> fn);
  // Waits until no task runs (tasks spawned meanwhile included).
  void waitAll();

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;  // guarded by mu_
  };
  void loop(Worker* self);
  void reapLocked();

  const std::chrono::milliseconds idleFor_;
  const size_t maxIdle_;
  std::mutex mu_;
  std::condition_variable work_;              // a task was queued, or stopping_
  std::condition_variable quiet_;             // running_ fell to zero
  std::deque<std::function<void()>> queued_;  // guarded by mu_: taken by waiting threads
  std::list<Worker> workers_;                 // guarded by mu_
  size_t idle_ = 0;                           // guarded by mu_: threads waiting for a task
  size_t running_ = 0;                        // guarded by mu_: tasks spawned and not ended
  bool stopping_ = false;                     // guarded by mu_
};

}  // namespace tovrel::base
