// The gateway session's observable status (RunnerStatus) and the revisioned store that holds it,
// whose change signal tells the controller to take a new snapshot.
// RunnerStatusStore is thread-safe; a RunnerStatus is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/internal/base/change_signal.h"

namespace tovrel::provider {

using WallClock = std::chrono::system_clock;

enum class GatewayPhase { kDisconnected, kConnecting, kConnected };
enum class AdmissionPhase { kNotRequested, kPending, kReady, kRejected };

// "disconnected", "connecting", "connected".
std::string_view gatewayPhaseName(GatewayPhase phase);
// "not_requested", "pending", "ready", "rejected".
std::string_view admissionPhaseName(AdmissionPhase phase);

struct RunnerStatus {
  uint64_t Revision = 0;
  WallClock::time_point UpdatedAt;
  GatewayPhase Gateway = GatewayPhase::kDisconnected;
  AdmissionPhase Admission = AdmissionPhase::kNotRequested;
  std::optional<WallClock::time_point> LastHeartbeatAt;
  std::string LastErrorCode;
  int64_t ActiveRequests = 0;
  int64_t RequestsServed = 0;
  int64_t RequestsFailed = 0;
  std::optional<WallClock::time_point> LastRequestAt;
};

class RunnerStatusStore {
 public:
  using Now = std::function<WallClock::time_point()>;

  // Revision 1, UpdatedAt now, disconnected, not requested, no error code. An empty clock means
  // the wall clock.
  explicit RunnerStatusStore(Now now = {});

  // A copy taken under the read lock.
  RunnerStatus snapshot() const;
  // Applies the change under the write lock, adds 1 to Revision, sets UpdatedAt, then signals.
  void update(const std::function<void(RunnerStatus&)>& change);
  // The phase change that ends a session attempt; see the rules in the .cpp.
  void markDisconnected(std::string_view code);

  const base::ChangeSignal& changed() const { return changed_; }
  WallClock::time_point now() const;

 private:
  Now now_;
  mutable std::shared_mutex mu_;
  RunnerStatus status_;  // guarded by mu_
  base::ChangeSignal changed_;
};

}  // namespace tovrel::provider
