// The control snapshot: the agent's observable state as the desktop app sees it (sharing
// lifecycle, account link and gateway session, runtime progress, host, request counters, last
// failure, engine self-test), its JSON form, its consistency rules and the provider state derived
// from it. Plain values: a copy owns all of its parts; thread-safe as values are.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/provider/common/host_types.h"

namespace tovrel::provider {

using SystemTime = std::chrono::system_clock::time_point;

// String vocabularies; the fields stay strings so that validation can name a wrong word.
inline constexpr std::string_view kAgentPhaseStopped = "stopped";
inline constexpr std::string_view kAgentPhaseStarting = "starting";
inline constexpr std::string_view kAgentPhaseRunning = "running";
inline constexpr std::string_view kAgentPhaseStopping = "stopping";
inline constexpr std::string_view kAgentPhaseFailed = "failed";

inline constexpr std::string_view kGatewayDisconnected = "disconnected";
inline constexpr std::string_view kGatewayConnecting = "connecting";
inline constexpr std::string_view kGatewayConnected = "connected";

inline constexpr std::string_view kAdmissionNotRequested = "not_requested";
inline constexpr std::string_view kAdmissionPending = "pending";
inline constexpr std::string_view kAdmissionReady = "ready";
inline constexpr std::string_view kAdmissionRejected = "rejected";

inline constexpr std::string_view kRuntimeIdle = "idle";
inline constexpr std::string_view kRuntimeLocatingModel = "locating_model";
inline constexpr std::string_view kRuntimeDownloading = "downloading";
inline constexpr std::string_view kRuntimeVerifying = "verifying";
inline constexpr std::string_view kRuntimePreparingEngine = "preparing_engine";
inline constexpr std::string_view kRuntimeLoading = "loading";
inline constexpr std::string_view kRuntimeReady = "ready";
inline constexpr std::string_view kRuntimeServing = "serving";
inline constexpr std::string_view kRuntimeStopping = "stopping";
inline constexpr std::string_view kRuntimeFailed = "failed";

using ProviderStateCode = std::string;
inline constexpr std::string_view kProviderUpdateRequired = "update_required";
inline constexpr std::string_view kProviderUnpaired = "unpaired";
inline constexpr std::string_view kProviderError = "error";
inline constexpr std::string_view kProviderStopped = "stopped";
inline constexpr std::string_view kProviderPreparing = "preparing";
inline constexpr std::string_view kProviderConnecting = "connecting";
inline constexpr std::string_view kProviderOnlineNotProviding = "online_not_providing";
inline constexpr std::string_view kProviderProviding = "providing";

inline constexpr size_t kMaxSnapshotDevices = 8;
inline constexpr size_t kMaxSnapshotGPUNameBytes = 160;
inline constexpr size_t kMaxSnapshotDeviceWordBytes = 32;  // HostDevice key and problem
inline constexpr size_t kMaxSnapshotEngineDeviceBytes = 160;
inline constexpr size_t kMaxSnapshotErrorMessageBytes = 512;

struct AgentStatus {
  std::string Phase;  // phase: an agent phase
  bool DesiredRunning = false;
  int64_t ProcessID = 0;  // process_id, omitted when 0
  std::optional<SystemTime> StartedAt;

  base::json::OJson toJson() const;
  bool operator==(const AgentStatus&) const = default;
};

struct NodeStatus {
  bool Paired = false;
  std::string NodeID;     // node_id, only when paired
  std::string Gateway;    // gateway: a gateway phase
  std::string Admission;  // admission: an admission phase
  std::optional<SystemTime> LastHeartbeatAt;
  std::string WorkspaceURL;  // workspace_url

  base::json::OJson toJson() const;
  bool operator==(const NodeStatus&) const = default;
};

struct RuntimeStatus {
  std::string Phase;  // phase: a runtime phase
  std::string ServiceID;
  std::string ModelKey;
  int64_t DownloadBytes = 0;
  int64_t DownloadTotalBytes = 0;  // 0 when unknown
  std::string Engine;
  std::string EngineNote;
  std::string EngineDevice;

  base::json::OJson toJson() const;
  bool operator==(const RuntimeStatus&) const = default;
};

// One graphics device row of the host.
struct HostDevice {
  std::string Key;  // "nvidia", "amd" or "intel"
  std::string Name;
  int64_t MemoryBytes = 0;
  std::string Problem;  // "driver_missing" or empty

  base::json::OJson toJson() const;
  bool operator==(const HostDevice&) const = default;
};

struct HostStatus {
  std::string OS;            // os
  std::string Architecture;  // architecture
  int64_t MemoryTotalBytes = 0;
  int64_t MemoryAvailableBytes = 0;
  std::string Accelerator;
  std::string GPUName;  // gpu_name
  int64_t GPUMemoryBytes = 0;
  std::vector<HostDevice> Devices;  // at most 8; empty is absent
  std::optional<HostSensors> Sensors;

  base::json::OJson toJson() const;
  bool operator==(const HostStatus&) const = default;
};

struct ActivityStatus {
  int64_t ActiveRequests = 0;
  int64_t RequestsServed = 0;
  int64_t RequestsFailed = 0;
  std::optional<SystemTime> LastRequestAt;

  base::json::OJson toJson() const;
  bool operator==(const ActivityStatus&) const = default;
};

struct StatusError {
  std::string Code;
  std::string Message;
  bool Retryable = false;
  std::optional<SystemTime> At;

  base::json::OJson toJson() const;
  bool operator==(const StatusError&) const = default;
};

// The engine self-test's state: phase "running", "passed", "failed" or "cancelled".
struct EngineTestStatus {
  std::string Phase;
  std::string Message;
  std::optional<SystemTime> At;
  std::string Engine;
  std::string Device;

  base::json::OJson toJson() const;
  bool operator==(const EngineTestStatus&) const = default;
};

struct ProviderStateResult {
  ProviderStateCode Code;
  bool Routable = false;  // true only for "providing"
};

struct ControlSnapshot {
  int64_t Version = 0;
  uint64_t Revision = 0;
  std::optional<SystemTime> UpdatedAt;
  AgentStatus Agent;
  NodeStatus Node;
  RuntimeStatus Runtime;
  HostStatus Host;
  ActivityStatus Activity;
  std::optional<StatusError> LastError;
  std::optional<EngineTestStatus> EngineTest;

  base::json::OJson toJson() const;
  ProviderStateResult ProviderState() const;
  bool operator==(const ControlSnapshot&) const = default;
};

// Success or the first violated consistency rule.
base::Status ValidateControlSnapshot(const ControlSnapshot& snapshot);

// RFC 3339 in UTC with as many fractional digits as needed; an unset time is written as the
// zero time "0001-01-01T00:00:00Z".
std::string formatSnapshotTime(const std::optional<SystemTime>& t);

}  // namespace tovrel::provider
