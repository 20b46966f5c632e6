/*
 * Writes a control snapshot as JSON, derives the one provider state that sums it up, and checks a
 * snapshot for consistency. Encoding is driven by constant tables, where the outer tables take the
 * inner ones as arguments and so have to come after them. The provider state is a chain of tests
 * in order of precedence, in which the first match wins. Validation goes from single words to
 * rules across fields, stops at the first failure, and ends by asking for the provider state, so a
 * change to that chain also changes which snapshots are accepted. The functions only read the
 * snapshot and share no mutable state.
 */
#include "agent/internal/provider/controlproto/snapshot.h"

#include <initializer_list>

#include "agent/internal/base/json_record.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/controlproto/node_config.h"

namespace tovrel::provider {

namespace json = base::json;
using base::fail;
using base::Status;
using json::OJson;

// ---- encoding ----

std::string formatSnapshotTime(const std::optional<SystemTime>& t) {
  // An unset time becomes a well-formed timestamp in year 1, so a reader that parses the field as
  // RFC 3339 does not meet an empty string. Such a reader has to treat this value as "not set".
  if (!t) return "0001-01-01T00:00:00Z";
  return base::formatRFC3339Nano(*t, true);
}

namespace {

using json::Empty;
using json::field;

// A time as formatSnapshotTime writes it; unset is empty.
struct SnapshotTime {
  static OJson encode(const std::optional<SystemTime>& t) { return formatSnapshotTime(t); }
  // Tests whether a time is present, not its value, so a time equal to the clock's epoch still
  // counts as set.
  static bool empty(const std::optional<SystemTime>& t) { return !t; }
};

constexpr auto kWrittenOnly = json::Unknown::kRefuse;  // these records are written, never read

// A key marked kOmitted disappears when its value is empty, so a reader must take a missing
// process_id or started_at as "not set".
constexpr auto kAgentStatus =
    json::record<AgentStatus>("AgentStatus", kWrittenOnly, field("phase", &AgentStatus::Phase),
                              field("desired_running", &AgentStatus::DesiredRunning),
                              field("process_id", &AgentStatus::ProcessID, Empty::kOmitted),
                              field("started_at", &AgentStatus::StartedAt, Empty::kOmitted, SnapshotTime{}));

// An unpaired node must have an empty id to pass validation, so a valid unpaired snapshot carries
// no node_id key.
constexpr auto kNodeStatus = json::record<NodeStatus>(
    "NodeStatus", kWrittenOnly, field("paired", &NodeStatus::Paired),
    field("node_id", &NodeStatus::NodeID, Empty::kOmitted), field("gateway", &NodeStatus::Gateway),
    field("admission", &NodeStatus::Admission),
    field("last_heartbeat_at", &NodeStatus::LastHeartbeatAt, Empty::kOmitted, SnapshotTime{}),
    field("workspace_url", &NodeStatus::WorkspaceURL, Empty::kOmitted));

// Zero byte counts are left out, so a download that has not received a byte yet looks the same as
// no download; the phase tells them apart.
constexpr auto kRuntimeStatus = json::record<RuntimeStatus>(
    "RuntimeStatus", kWrittenOnly, field("phase", &RuntimeStatus::Phase),
    field("service_id", &RuntimeStatus::ServiceID, Empty::kOmitted),
    field("model_key", &RuntimeStatus::ModelKey, Empty::kOmitted),
    field("download_bytes", &RuntimeStatus::DownloadBytes, Empty::kOmitted),
    field("download_total_bytes", &RuntimeStatus::DownloadTotalBytes, Empty::kOmitted),
    field("engine", &RuntimeStatus::Engine, Empty::kOmitted),
    field("engine_note", &RuntimeStatus::EngineNote, Empty::kOmitted),
    field("engine_device", &RuntimeStatus::EngineDevice, Empty::kOmitted));

// Stands before the host table because that table uses it to encode the entries of devices.
constexpr auto kHostDevice = json::record<HostDevice>(
    "HostDevice", kWrittenOnly, field("key", &HostDevice::Key), field("name", &HostDevice::Name),
    field("memory_bytes", &HostDevice::MemoryBytes, Empty::kOmitted),
    field("problem", &HostDevice::Problem, Empty::kOmitted));

constexpr auto kHostStatus = json::record<HostStatus>(
    "HostStatus", kWrittenOnly, field("os", &HostStatus::OS),
    field("architecture", &HostStatus::Architecture),
    field("memory_total_bytes", &HostStatus::MemoryTotalBytes, Empty::kOmitted),
    field("memory_available_bytes", &HostStatus::MemoryAvailableBytes, Empty::kOmitted),
    field("accelerator", &HostStatus::Accelerator, Empty::kOmitted),
    field("gpu_name", &HostStatus::GPUName, Empty::kOmitted),
    field("gpu_memory_bytes", &HostStatus::GPUMemoryBytes, Empty::kOmitted),
    field("devices", &HostStatus::Devices, Empty::kOmitted, kHostDevice),
    field("sensors", &HostStatus::Sensors, Empty::kOmitted));

constexpr auto kActivityStatus = json::record<ActivityStatus>(
    "ActivityStatus", kWrittenOnly, field("active_requests", &ActivityStatus::ActiveRequests),
    field("requests_served", &ActivityStatus::RequestsServed),
    field("requests_failed", &ActivityStatus::RequestsFailed),
    field("last_request_at", &ActivityStatus::LastRequestAt, Empty::kOmitted, SnapshotTime{}));

// The time is marked kWritten, so an unset one shows up as the year 1 text and not as a missing
// key. A missing retryable means false.
constexpr auto kStatusError = json::record<StatusError>(
    "StatusError", kWrittenOnly, field("code", &StatusError::Code), field("message", &StatusError::Message),
    field("retryable", &StatusError::Retryable, Empty::kOmitted),
    field("at", &StatusError::At, Empty::kWritten, SnapshotTime{}));

constexpr auto kEngineTestStatus =
    json::record<EngineTestStatus>("EngineTestStatus", kWrittenOnly, field("phase", &EngineTestStatus::Phase),
                                   field("message", &EngineTestStatus::Message),
                                   field("at", &EngineTestStatus::At, Empty::kWritten, SnapshotTime{}),
                                   field("engine", &EngineTestStatus::Engine, Empty::kOmitted),
                                   field("device", &EngineTestStatus::Device, Empty::kOmitted));

// The five status objects are present in each snapshot, even when nothing in them is set.
// last_error and engine_test appear only when there is one, so their absence is itself the
// information.
constexpr auto kControlSnapshot = json::record<ControlSnapshot>(
    "ControlSnapshot", kWrittenOnly, field("version", &ControlSnapshot::Version),
    field("revision", &ControlSnapshot::Revision),
    field("updated_at", &ControlSnapshot::UpdatedAt, Empty::kWritten, SnapshotTime{}),
    field("agent", &ControlSnapshot::Agent, Empty::kWritten, kAgentStatus),
    field("node", &ControlSnapshot::Node, Empty::kWritten, kNodeStatus),
    field("runtime", &ControlSnapshot::Runtime, Empty::kWritten, kRuntimeStatus),
    field("host", &ControlSnapshot::Host, Empty::kWritten, kHostStatus),
    field("activity", &ControlSnapshot::Activity, Empty::kWritten, kActivityStatus),
    field("last_error", &ControlSnapshot::LastError, Empty::kOmitted, kStatusError),
    field("engine_test", &ControlSnapshot::EngineTest, Empty::kOmitted, kEngineTestStatus));

}  // namespace

// Each type is paired with its own table, and the tables alone decide what is written: a member
// added to a struct stays out of the JSON until its table names it.
OJson AgentStatus::toJson() const { return json::encode(*this, kAgentStatus); }
OJson NodeStatus::toJson() const { return json::encode(*this, kNodeStatus); }
OJson RuntimeStatus::toJson() const { return json::encode(*this, kRuntimeStatus); }
OJson HostDevice::toJson() const { return json::encode(*this, kHostDevice); }
OJson HostStatus::toJson() const { return json::encode(*this, kHostStatus); }
OJson ActivityStatus::toJson() const { return json::encode(*this, kActivityStatus); }
OJson StatusError::toJson() const { return json::encode(*this, kStatusError); }
OJson EngineTestStatus::toJson() const { return json::encode(*this, kEngineTestStatus); }
OJson ControlSnapshot::toJson() const { return json::encode(*this, kControlSnapshot); }

// ---- provider state ----

namespace {

// Compares exactly and with case, so an empty word matches only if the list contains one. This is
// how validation refuses a phase that was never filled in.
bool oneOf(const std::string& v, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (v == w) return true;
  }
  return false;
}

// A text with a byte bound must also be valid UTF-8: a cut in the middle of a character would
// otherwise reach the app.
bool boundedText(const std::string& v, size_t maxBytes) { return v.size() <= maxBytes && base::validUTF8(v); }

}  // namespace

// The order of the tests is the meaning: several conditions often hold at once and the earliest
// one names the state. Moving a test changes what is reported, and can change what
// ValidateControlSnapshot accepts.
ProviderStateResult ControlSnapshot::ProviderState() const {
  // Marks the result as not routable; the single branch that builds its result without this helper
  // is the only one that is routable.
  auto code = [](std::string_view c) { return ProviderStateResult{std::string(c), false}; };
  // Comes before the pairing test, so a needed update is reported even for an unpaired node. Other
  // error codes have no influence on the state.
  if (LastError && LastError->Code == kProviderUpdateRequired) return code(kProviderUpdateRequired);
  if (!Node.Paired) return code(kProviderUnpaired);
  // Failures come before the stopped test: a failed agent that is not wanted running and whose
  // runtime is idle reports an error, not a stop.
  if (Agent.Phase == kAgentPhaseFailed || Runtime.Phase == kRuntimeFailed ||
      Node.Admission == kAdmissionRejected) {
    return code(kProviderError);
  }
  // Not being wanted is not enough while the runtime is still busy. With DesiredRunning false, a
  // running agent and a runtime in the stopping phase, this test does not match and the state
  // becomes preparing further down.
  if ((!Agent.DesiredRunning && Runtime.Phase == kRuntimeIdle) || Agent.Phase == kAgentPhaseStopped) {
    return code(kProviderStopped);
  }
  if (Agent.Phase == kAgentPhaseStopping) return code(kProviderStopped);
  if (Agent.Phase == kAgentPhaseStarting) return code(kProviderPreparing);
  // Idle gets this far only when the agent is wanted running, since the other case has already
  // returned as stopped; here it means that work has yet to begin.
  if (oneOf(Runtime.Phase, {kRuntimeIdle, kRuntimeLocatingModel, kRuntimeDownloading, kRuntimeVerifying,
                            kRuntimePreparingEngine, kRuntimeLoading, kRuntimeStopping})) {
    return code(kProviderPreparing);
  }
  // Tested after the runtime phases, so a node that is downloading a model while disconnected
  // reports preparing, not connecting.
  if (Node.Gateway != kGatewayConnected) return code(kProviderConnecting);
  if (Agent.Phase == kAgentPhaseRunning && Runtime.Phase == kRuntimeServing &&
      Node.Admission == kAdmissionReady) {
    return ProviderStateResult{std::string(kProviderProviding), true};
  }
  // What remains is connected but not providing, for example a runtime that is ready but not
  // serving, or one that is serving while its admission is still pending.
  return code(kProviderOnlineNotProviding);
}

// ---- validation ----

namespace {

// Runs before the other checks so that they compare known words only. The refused word is quoted
// in the message as it was received.
Status validatePhases(const ControlSnapshot& s) {
  if (!oneOf(s.Agent.Phase, {kAgentPhaseStopped, kAgentPhaseStarting, kAgentPhaseRunning, kAgentPhaseStopping,
                             kAgentPhaseFailed})) {
    return fail("invalid agent phase " + base::quote(s.Agent.Phase));
  }
  if (!oneOf(s.Node.Gateway, {kGatewayDisconnected, kGatewayConnecting, kGatewayConnected})) {
    return fail("invalid gateway phase " + base::quote(s.Node.Gateway));
  }
  if (!oneOf(s.Node.Admission,
             {kAdmissionNotRequested, kAdmissionPending, kAdmissionReady, kAdmissionRejected})) {
    return fail("invalid admission phase " + base::quote(s.Node.Admission));
  }
  // A runtime phase added here also needs a place in ProviderState; without one it falls past the
  // preparing list and is reported as connecting or as online but not providing.
  if (!oneOf(s.Runtime.Phase, {kRuntimeIdle, kRuntimeLocatingModel, kRuntimeDownloading, kRuntimeVerifying,
                               kRuntimePreparingEngine, kRuntimeLoading, kRuntimeReady, kRuntimeServing,
                               kRuntimeStopping, kRuntimeFailed})) {
    return fail("invalid runtime phase " + base::quote(s.Runtime.Phase));
  }
  return {};
}

Status validateNodeAndRuntime(const ControlSnapshot& s) {
  // The rule works in both directions: without pairing the id must be empty, and with pairing it
  // must be a valid identifier within the limit of 128. The inner braces keep the else attached to
  // the pairing test.
  if (!s.Node.Paired) {
    if (!s.Node.NodeID.empty()) return fail("unpaired control snapshot exposes a node id");
  } else if (!validLocalIdentifier(s.Node.NodeID, 128)) {
    return fail("paired control snapshot has an invalid node id");
  }
  // Zero is accepted and stands for no process; the encoder then leaves the key out.
  if (s.Agent.ProcessID < 0) return fail("control snapshot has an invalid process id");
  // Stopping is allowed next to running, so a snapshot taken during shutdown may still show the
  // connection.
  if (s.Node.Gateway == kGatewayConnected && s.Agent.Phase != kAgentPhaseRunning &&
      s.Agent.Phase != kAgentPhaseStopping) {
    return fail("gateway cannot be connected while the agent is not running");
  }
  // Together with the rule above, a ready admission implies a connected gateway, a serving runtime
  // and an agent that is running or stopping.
  if (s.Node.Admission == kAdmissionReady &&
      (s.Node.Gateway != kGatewayConnected || s.Runtime.Phase != kRuntimeServing)) {
    return fail("admission cannot be ready without a connected serving runtime");
  }
  const RuntimeStatus& r = s.Runtime;
  // A total of 0 means the size is not known, so the comparison is skipped: 500 bytes of 0 passes,
  // 400 of 400 passes and 500 of 400 is refused.
  if (r.DownloadBytes < 0 || r.DownloadTotalBytes < 0 ||
      (r.DownloadTotalBytes > 0 && r.DownloadTotalBytes < r.DownloadBytes)) {
    return fail("invalid model download progress");
  }
  if (!r.ServiceID.empty() && !validLocalIdentifier(r.ServiceID, 64)) {
    return fail("control snapshot has an invalid service id");
  }
  // An empty key is accepted. One that is set follows the backend model rule, not the identifier
  // rule used for the service id.
  if (!r.ModelKey.empty() && !validBackendModel(r.ModelKey))
    return fail("control snapshot has an invalid model key");
  return {};
}

Status validateHost(const HostStatus& h) {
  // Available memory is compared only when the total is known: a total of 0 with 20 available
  // passes, while a total of 16 with 20 available is refused.
  if (!validLocalIdentifier(h.OS, 32) || !validLocalIdentifier(h.Architecture, 32) ||
      h.MemoryTotalBytes < 0 || h.MemoryAvailableBytes < 0 ||
      (h.MemoryTotalBytes > 0 && h.MemoryTotalBytes < h.MemoryAvailableBytes)) {
    return fail("control snapshot has invalid host metadata");
  }
  if (!h.Accelerator.empty() && !validLocalIdentifier(h.Accelerator, 80)) {
    return fail("control snapshot has an invalid accelerator");
  }
  // An empty name passes, so a host without a graphics card needs no placeholder.
  if (!boundedText(h.GPUName, kMaxSnapshotGPUNameBytes) || h.GPUMemoryBytes < 0) {
    return fail("control snapshot has an invalid graphics card");
  }
  // The count is checked first, which bounds the loop below.
  if (h.Devices.size() > kMaxSnapshotDevices) return fail("control snapshot has too many graphics cards");
  for (const auto& d : h.Devices) {
    // A bad list entry gives the same message as a bad main card, so the message does not tell
    // which of them was at fault.
    if (!boundedText(d.Name, kMaxSnapshotGPUNameBytes) || !boundedText(d.Key, kMaxSnapshotDeviceWordBytes) ||
        !boundedText(d.Problem, kMaxSnapshotDeviceWordBytes) || d.MemoryBytes < 0) {
      return fail("control snapshot has an invalid graphics card");
    }
  }
  // Missing readings are accepted. The limits themselves are valid values: 0 and 150 for the
  // temperature, 0 and 100 for the utilization.
  if (h.Sensors) {
    const HostSensors& x = *h.Sensors;
    if (x.TemperatureC < 0 || x.TemperatureC > 150 || x.UtilizationPercent < 0 ||
        x.UtilizationPercent > 100 || x.MemoryUsedBytes < 0) {
      return fail("control snapshot has invalid sensor readings");
    }
  }
  return {};
}

}  // namespace

// Returns the first violated rule; TOVREL_TRYV passes a helper's failure straight to the caller,
// so later checks may rely on the earlier ones.
Status ValidateControlSnapshot(const ControlSnapshot& s) {
  if (s.Version != 1) return fail("unsupported control snapshot version " + std::to_string(s.Version));
  // Revision 0 counts as missing, so the first valid revision is 1.
  if (s.Revision == 0 || !s.UpdatedAt) return fail("control snapshot revision and timestamp are required");
  TOVREL_TRYV(validatePhases(s));
  TOVREL_TRYV(validateNodeAndRuntime(s));
  TOVREL_TRYV(validateHost(s.Host));
  if (!boundedText(s.Runtime.EngineDevice, kMaxSnapshotEngineDeviceBytes)) {
    return fail("control snapshot has an invalid engine device");
  }
  const ActivityStatus& a = s.Activity;
  if (a.ActiveRequests < 0 || a.RequestsServed < 0 || a.RequestsFailed < 0) {
    return fail("control snapshot has invalid request counts");
  }
  if (s.LastError) {
    const StatusError& e = *s.LastError;
    // A message of white space alone is refused, but the byte limit applies to the untrimmed text,
    // so padding counts towards it. The time is required too, which keeps the year 1 text out of a
    // valid last error.
    if (!validLocalIdentifier(e.Code, 80) || base::trimSpace(e.Message).empty() ||
        !boundedText(e.Message, kMaxSnapshotErrorMessageBytes) || !e.At) {
      return fail("control snapshot has an invalid last error");
    }
  }
  // ProviderState looks at DesiredRunning only when the runtime is idle, so an unwanted agent that
  // is running, serving and admitted still comes out as routable. This check refuses that
  // combination, and it comes last because the phases have to be known to be valid first.
  if (s.ProviderState().Routable && !s.Agent.DesiredRunning) {
    return fail("routable provider is not desired to be running");
  }
  return {};
}

}  // namespace tovrel::provider
