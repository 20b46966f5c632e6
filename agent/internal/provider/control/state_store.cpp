/*
 * Holds the control state as one snapshot, guarded by a lock and replaced whole. Readers get
 * copies; an update edits a copy, validates it, then commits it and signals the change.
 */
#include "agent/internal/provider/control/state_store.h"

#include <mutex>
#include <utility>

namespace tovrel::provider {

namespace {

ControlSnapshot initialSnapshot(SystemTime now) {
  ControlSnapshot s;
  s.Version = 1;
  s.Revision = 1;
  s.UpdatedAt = now;
  s.Agent.Phase = kAgentPhaseStopped;
  s.Agent.DesiredRunning = false;
  s.Node.Paired = false;
  s.Node.Gateway = kGatewayDisconnected;
  s.Node.Admission = kAdmissionNotRequested;
  s.Runtime.Phase = kRuntimeIdle;
  s.Host.OS = "linux";
  s.Host.Architecture = "amd64";
  return s;
}

}  // namespace

ControlStateStore::ControlStateStore(NowFunc now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  snapshot_ = initialSnapshot(now_());
}

ControlSnapshot ControlStateStore::Snapshot() const {
  std::shared_lock lock(mu_);
  return snapshot_;
}

base::Result<ControlSnapshot> ControlStateStore::Update(const ChangeFunc& change) {
  if (!change) return base::fail("control state update is required");
  ControlSnapshot committed;
  {
    std::unique_lock lock(mu_);
    ControlSnapshot candidate = snapshot_;
    // Works on a copy, so a failed change leaves the snapshot and its revision untouched. Calling
    // Snapshot or Update from inside it would deadlock.
    TOVREL_TRYV(change(candidate));
    // Set after the change so the callback cannot override them: revision 1 is followed by 2
    // whatever it wrote.
    candidate.Version = 1;
    candidate.Revision = snapshot_.Revision + 1;
    candidate.UpdatedAt = now_();
    TOVREL_TRYV(ValidateControlSnapshot(candidate));
    snapshot_ = std::move(candidate);
    committed = snapshot_;
    // Runs under the lock, so commits are observed in revision order.
    if (observe_) observe_(committed);
    changed_.notify();
  }
  return committed;
}

// Replaces any earlier observer; the current snapshot is not replayed.
void ControlStateStore::setObserver(ObserveFunc observe) {
  std::unique_lock lock(mu_);
  observe_ = std::move(observe);
}

std::shared_ptr<ControlStateStore> NewControlStateStore(ControlStateStore::NowFunc now) {
  return std::make_shared<ControlStateStore>(std::move(now));
}

}  // namespace tovrel::provider
