// PoisonLock<T>: a value behind a mutex that carries a poisoned mark. The mark is set when an
// exception unwinds through a guard that holds the lock, and it is never cleared; a poisoned lock
// gives no access (lock() returns nothing), so each taker decides what to do instead.
// Thread-safe; a Guard belongs to the thread that took it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tovrel::desktop {

template <class T>
class PoisonLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonLock;
    explicit Guard(PoisonLock* owner)
        : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()) {}
    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonLock() = default;
  explicit PoisonLock(T value) : value_(std::move(value)) {}
  PoisonLock(const PoisonLock&) = delete;
  PoisonLock& operator=(const PoisonLock&) = delete;

  // Waits for the lock; nothing when it carries the poisoned mark.
  std::optional<Guard> lock() {
    Guard g(this);
    if (poisoned_.load()) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mu_;
  T value_;  // guarded by mu_
  std::atomic<bool> poisoned_{false};
};

}  // namespace tovrel::desktop
