// The state store: holds the one ControlSnapshot, commits every change only after validating a
// candidate copy, numbers commits by revision and raises a one-slot change signal. Every method is
// thread-safe; readers get deep copies and never hold a reference into the store.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/controlproto/snapshot.h"

namespace tovrel::provider {

// A signal of one slot without data, shared by every waiter: notify() fills the slot unless it is
// already full (commits made meanwhile collapse into the pending token), and each token wakes
// exactly one waiter. A waiter that takes it reads the current state itself. Thread-safe.
class ChangeSignal {
 public:
  // Never blocks.
  void notify();
  // Takes the pending token, if any.
  bool tryTake();
  // Waits until this caller takes a token (success) or ctx ends (its error; a token that is
  // pending at that moment stays for another waiter). To stop waiting on another event too, wait
  // under a child context that the event cancels.
  base::Status wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

class ControlStateStore {
 public:
  using NowFunc = std::function<SystemTime()>;
  using ChangeFunc = std::function<base::Status(ControlSnapshot&)>;
  using ObserveFunc = std::function<void(const ControlSnapshot&)>;

  // now: the clock; the system clock when empty.
  explicit ControlStateStore(NowFunc now = {});
  ControlStateStore(const ControlStateStore&) = delete;
  ControlStateStore& operator=(const ControlStateStore&) = delete;

  // A deep copy of the current snapshot.
  ControlSnapshot Snapshot() const;

  // Applies change to a copy, stamps version 1, the next revision and the time, validates the
  // whole candidate and only then commits it and raises the change signal. Returns a copy of the
  // committed snapshot, or the change's own error or the validation error with nothing committed.
  // change must not call back into the store.
  base::Result<ControlSnapshot> Update(const ChangeFunc& change);

  ChangeSignal& Changed() { return changed_; }

  // Called with a copy of every committed snapshot, under the store's lock (must not call back
  // into the store). Set before the store is shared.
  void setObserver(ObserveFunc observe);

 private:
  mutable std::shared_mutex mu_;
  NowFunc now_;
  ControlSnapshot snapshot_;  // guarded by mu_
  ChangeSignal changed_;
  ObserveFunc observe_;  // guarded by mu_
};

// The store with its initial snapshot (revision 1, agent stopped, unpaired, disconnected, runtime
// idle, host linux/amd64).
std::shared_ptr<ControlStateStore> NewControlStateStore(ControlStateStore::NowFunc now = {});

}  // namespace tovrel::provider
