/*
 * Passes tasks to threads through queued_, with mu_ guarding the shared state. spawn wakes a
 * waiting thread or starts one; loop takes tasks until it times out, finds enough others waiting
 * or is stopped, then marks its Worker ended. A later spawn joins and removes such workers, and
 * the destructor joins the rest.
 */
#include "agent/internal/base/task_threads.h"

#include <utility>

#include "agent/internal/base/task_guard.h"

namespace tovrel::base {

TaskThreads::TaskThreads(std::chrono::milliseconds idleFor, size_t maxIdle)
    : idleFor_(idleFor), maxIdle_(maxIdle) {}

TaskThreads::~TaskThreads() {
  waitAll();
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    work_.notify_all();
    // Swapped out so that the joins run without mu_, which ending threads still need; list nodes
    // keep their addresses, so each thread's self stays valid.
    all.swap(workers_);
  }
  for (auto& w : all) w.thread.join();
}

void TaskThreads::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  reapLocked();
  // A woken thread counts as idle until it retakes mu_: with one idle and one task already queued,
  // 1 > 1 fails and a new thread starts.
  if (idle_ > queued_.size()) {
    queued_.push_back(std::move(fn));
    ++running_;
    work_.notify_one();
    return;
  }
  auto& w = workers_.emplace_back();
  queued_.push_back(std::move(fn));
  try {
    w.thread = std::thread([this, self = &w] { loop(self); });
  } catch (...) {
    // mu_ has been held since the push, so the last entry is still this task.
    queued_.pop_back();
    workers_.pop_back();
    throw;
  }
  ++running_;
}

void TaskThreads::waitAll() {
  std::unique_lock lock(mu_);
  quiet_.wait(lock, [&] { return running_ == 0; });
}

void TaskThreads::loop(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queued_.empty()) {
      std::function<void()> fn = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      // A task that throws is logged on standard error; its thread goes on to the next.
      (void)runGuarded(nullptr, "task failed", "", fn);
      fn = nullptr;  // what the task holds goes before it counts as ended
      lock.lock();
      if (--running_ == 0) quiet_.notify_all();
      continue;
    }
    if (stopping_ || idle_ >= maxIdle_) break;
    ++idle_;
    const bool woken = work_.wait_for(lock, idleFor_, [&] { return !queued_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  self->ended = true;
}

void TaskThreads::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tovrel::base
