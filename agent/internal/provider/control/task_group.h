// TaskGroup: the background tasks of one owner (a thread each), so that the owner can wait for
// all of them before it goes away. Threads that have finished are joined when the next task
// starts. A stray exception ends its task with an ERROR log line. Thread-safe; a task may start
// further tasks, but must not call joinAll.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/log.h"

namespace tovrel::provider {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { joinAll(); }

  void spawn(std::string name, std::shared_ptr<base::Logger> logger, std::function<void()> fn) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([name = std::move(name), logger = std::move(logger), fn = std::move(fn), finished] {
      try {
        fn();
      } catch (const std::exception& e) {
        if (logger) logger->error("background task failed", {{"task", name}, {"error", e.what()}});
      } catch (...) {
        if (logger) logger->error("background task failed", {{"task", name}, {"error", "unknown exception"}});
      }
      finished->store(true);
    });
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->finished->load()) {
          done.push_back(std::move(it->thread));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
      tasks_.push_back(Task{std::move(thread), std::move(finished)});
    }
    for (auto& t : done) t.join();
  }

  // Waits for every task, including those that the tasks start meanwhile.
  void joinAll() {
    for (;;) {
      std::vector<Task> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      if (tasks.empty()) return;
      for (auto& t : tasks) t.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;  // guarded by mu_
};

}  // namespace tovrel::provider
