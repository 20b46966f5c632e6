#include "agent/internal/provider/control/state_store.h"

#include <utility>

namespace tovrel::provider {

// ---- change signal ----

void ChangeSignal::notify() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool ChangeSignal::tryTake() {
  std::lock_guard lock(mu_);
  bool had = pending_;
  pending_ = false;
  return had;
}

base::Status ChangeSignal::wait(const base::Context& ctx) {
  if (ctx.done()) return base::fail(ctx.errOrCanceled());
  // Registered before the lock is taken: a callback that runs at once must not find it held.
  // Every waiter is woken on a context's end and checks its own context again.
  base::DoneCallback onEnd = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool taken = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ || ctx.done(); });
    if (!ctx.done()) {
      pending_ = false;
      taken = true;
    } else if (pending_) {
      // The token stays for another waiter; make sure one that is asleep sees it.
      cv_.notify_one();
    }
  }
  onEnd.reset();  // outside the lock: reset waits for a callback that is running
  if (!taken) return base::fail(ctx.errOrCanceled());
  return {};
}

// ---- store ----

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
    TOVREL_TRYV(change(candidate));
    candidate.Version = 1;
    candidate.Revision = snapshot_.Revision + 1;
    candidate.UpdatedAt = now_();
    TOVREL_TRYV(ValidateControlSnapshot(candidate));
    snapshot_ = std::move(candidate);
    committed = snapshot_;
    if (observe_) observe_(committed);
    changed_.notify();
  }
  return committed;
}

void ControlStateStore::setObserver(ObserveFunc observe) {
  std::unique_lock lock(mu_);
  observe_ = std::move(observe);
}

std::shared_ptr<ControlStateStore> NewControlStateStore(ControlStateStore::NowFunc now) {
  return std::make_shared<ControlStateStore>(std::move(now));
}

}  // namespace tovrel::provider
