// The state store: holds the one ControlSnapshot, commits every change only after validating a
// candidate copy, numbers commits by revision and raises a one-slot change signal. Every method is
// thread-safe; readers get deep copies and never hold a reference into the store.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>

#include "agent/internal/base/change_signal.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/controlproto/snapshot.h"

namespace tovrel::provider {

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
  // Update with a change that cannot fail by itself; a candidate that fails validation is dropped
  // as Update drops it.
  void Apply(const std::function<void(ControlSnapshot&)>& change) {
    (void)Update([&](ControlSnapshot& s) -> base::Status {
      change(s);
      return {};
    });
  }

  // Each commit's token wakes exactly one waiter, which reads the current snapshot itself.
  const base::ChangeSignal& Changed() const { return changed_; }

  // Called with a copy of every committed snapshot, under the store's lock (must not call back
  // into the store). Set before the store is shared.
  void setObserver(ObserveFunc observe);

 private:
  mutable std::shared_mutex mu_;
  NowFunc now_;
  ControlSnapshot snapshot_;  // guarded by mu_
  base::ChangeSignal changed_;
  ObserveFunc observe_;  // guarded by mu_
};

// The store with its initial snapshot (revision 1, agent stopped, unpaired, disconnected, runtime
// idle, host linux/amd64).
std::shared_ptr<ControlStateStore> NewControlStateStore(ControlStateStore::NowFunc now = {});

}  // namespace tovrel::provider
