#include "agent/internal/provider/gateway/runner_status.h"

#include <mutex>

namespace tovrel::provider {

std::string_view gatewayPhaseName(GatewayPhase phase) {
  switch (phase) {
    case GatewayPhase::kDisconnected:
      return "disconnected";
    case GatewayPhase::kConnecting:
      return "connecting";
    case GatewayPhase::kConnected:
      return "connected";
  }
  return "disconnected";
}

std::string_view admissionPhaseName(AdmissionPhase phase) {
  switch (phase) {
    case AdmissionPhase::kNotRequested:
      return "not_requested";
    case AdmissionPhase::kPending:
      return "pending";
    case AdmissionPhase::kReady:
      return "ready";
    case AdmissionPhase::kRejected:
      return "rejected";
  }
  return "not_requested";
}

RunnerStatusStore::RunnerStatusStore(Now now) : now_(std::move(now)) {
  status_.Revision = 1;
  status_.UpdatedAt = this->now();
}

WallClock::time_point RunnerStatusStore::now() const { return now_ ? now_() : WallClock::now(); }

RunnerStatus RunnerStatusStore::snapshot() const {
  std::shared_lock lock(mu_);
  return status_;
}

void RunnerStatusStore::update(const std::function<void(RunnerStatus&)>& change) {
  {
    std::unique_lock lock(mu_);
    change(status_);
    status_.Revision++;
    status_.UpdatedAt = now();
  }
  changed_.notify();
}

void RunnerStatusStore::markDisconnected(std::string_view code) {
  update([&](RunnerStatus& s) {
    s.Gateway = GatewayPhase::kDisconnected;
    // A rejected admission stays visible while the run ends for a reason; a clean stop resets it.
    if (code.empty() || s.Admission != AdmissionPhase::kRejected) s.Admission = AdmissionPhase::kNotRequested;
    // The first reason of a failure stays: "admission_timeout" is not replaced by the generic
    // "session_disconnected" that follows it; an update requirement always shows.
    if (code.empty() || s.LastErrorCode.empty() || code == "update_required")
      s.LastErrorCode = std::string(code);
  });
}

}  // namespace tovrel::provider
