#include "agent/internal/provider/controlproto/snapshot.h"

#include <initializer_list>

#include "agent/internal/base/text.h"
#include "agent/internal/provider/controlproto/node_config.h"

namespace tovrel::provider {

namespace json = base::json;
using base::fail;
using base::quote;
using base::Status;
using json::OJson;
using json::putOmitEmpty;

// ---- encoding ----

std::string formatSnapshotTime(const std::optional<SystemTime>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  return base::formatRFC3339Nano(*t, true);
}

namespace {

void putTimeOmitEmpty(OJson& o, const char* key, const std::optional<SystemTime>& t) {
  if (t) o[key] = formatSnapshotTime(t);
}

}  // namespace

OJson AgentStatus::toJson() const {
  OJson o = OJson::object();
  o["phase"] = Phase;
  o["desired_running"] = DesiredRunning;
  putOmitEmpty(o, "process_id", ProcessID);
  putTimeOmitEmpty(o, "started_at", StartedAt);
  return o;
}

OJson NodeStatus::toJson() const {
  OJson o = OJson::object();
  o["paired"] = Paired;
  putOmitEmpty(o, "node_id", NodeID);
  o["gateway"] = Gateway;
  o["admission"] = Admission;
  putTimeOmitEmpty(o, "last_heartbeat_at", LastHeartbeatAt);
  putOmitEmpty(o, "workspace_url", WorkspaceURL);
  return o;
}

OJson RuntimeStatus::toJson() const {
  OJson o = OJson::object();
  o["phase"] = Phase;
  putOmitEmpty(o, "service_id", ServiceID);
  putOmitEmpty(o, "model_key", ModelKey);
  putOmitEmpty(o, "download_bytes", DownloadBytes);
  putOmitEmpty(o, "download_total_bytes", DownloadTotalBytes);
  putOmitEmpty(o, "engine", Engine);
  putOmitEmpty(o, "engine_note", EngineNote);
  putOmitEmpty(o, "engine_device", EngineDevice);
  return o;
}

OJson HostDevice::toJson() const {
  OJson o = OJson::object();
  o["key"] = Key;
  o["name"] = Name;
  putOmitEmpty(o, "memory_bytes", MemoryBytes);
  putOmitEmpty(o, "problem", Problem);
  return o;
}

OJson HostStatus::toJson() const {
  OJson o = OJson::object();
  o["os"] = OS;
  o["architecture"] = Architecture;
  putOmitEmpty(o, "memory_total_bytes", MemoryTotalBytes);
  putOmitEmpty(o, "memory_available_bytes", MemoryAvailableBytes);
  putOmitEmpty(o, "accelerator", Accelerator);
  putOmitEmpty(o, "gpu_name", GPUName);
  putOmitEmpty(o, "gpu_memory_bytes", GPUMemoryBytes);
  if (!Devices.empty()) {
    OJson list = OJson::array();
    for (const auto& d : Devices) list.push_back(d.toJson());
    o["devices"] = std::move(list);
  }
  if (Sensors) o["sensors"] = Sensors->toJson();
  return o;
}

OJson ActivityStatus::toJson() const {
  OJson o = OJson::object();
  o["active_requests"] = ActiveRequests;
  o["requests_served"] = RequestsServed;
  o["requests_failed"] = RequestsFailed;
  putTimeOmitEmpty(o, "last_request_at", LastRequestAt);
  return o;
}

OJson StatusError::toJson() const {
  OJson o = OJson::object();
  o["code"] = Code;
  o["message"] = Message;
  putOmitEmpty(o, "retryable", Retryable);
  o["at"] = formatSnapshotTime(At);
  return o;
}

OJson EngineTestStatus::toJson() const {
  OJson o = OJson::object();
  o["phase"] = Phase;
  o["message"] = Message;
  o["at"] = formatSnapshotTime(At);
  putOmitEmpty(o, "engine", Engine);
  putOmitEmpty(o, "device", Device);
  return o;
}

OJson ControlSnapshot::toJson() const {
  OJson o = OJson::object();
  o["version"] = Version;
  o["revision"] = Revision;
  o["updated_at"] = formatSnapshotTime(UpdatedAt);
  o["agent"] = Agent.toJson();
  o["node"] = Node.toJson();
  o["runtime"] = Runtime.toJson();
  o["host"] = Host.toJson();
  o["activity"] = Activity.toJson();
  if (LastError) o["last_error"] = LastError->toJson();
  if (EngineTest) o["engine_test"] = EngineTest->toJson();
  return o;
}

// ---- provider state ----

namespace {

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

ProviderStateResult ControlSnapshot::ProviderState() const {
  auto code = [](std::string_view c) { return ProviderStateResult{std::string(c), false}; };
  if (LastError && LastError->Code == kProviderUpdateRequired) return code(kProviderUpdateRequired);
  if (!Node.Paired) return code(kProviderUnpaired);
  if (Agent.Phase == kAgentPhaseFailed || Runtime.Phase == kRuntimeFailed ||
      Node.Admission == kAdmissionRejected) {
    return code(kProviderError);
  }
  if ((!Agent.DesiredRunning && Runtime.Phase == kRuntimeIdle) || Agent.Phase == kAgentPhaseStopped) {
    return code(kProviderStopped);
  }
  if (Agent.Phase == kAgentPhaseStopping) return code(kProviderStopped);
  if (Agent.Phase == kAgentPhaseStarting) return code(kProviderPreparing);
  if (oneOf(Runtime.Phase, {kRuntimeIdle, kRuntimeLocatingModel, kRuntimeDownloading, kRuntimeVerifying,
                            kRuntimePreparingEngine, kRuntimeLoading, kRuntimeStopping})) {
    return code(kProviderPreparing);
  }
  if (Node.Gateway != kGatewayConnected) return code(kProviderConnecting);
  if (Agent.Phase == kAgentPhaseRunning && Runtime.Phase == kRuntimeServing &&
      Node.Admission == kAdmissionReady) {
    return ProviderStateResult{std::string(kProviderProviding), true};
  }
  return code(kProviderOnlineNotProviding);
}

// ---- validation ----

namespace {

Status validatePhases(const ControlSnapshot& s) {
  if (!oneOf(s.Agent.Phase, {kAgentPhaseStopped, kAgentPhaseStarting, kAgentPhaseRunning, kAgentPhaseStopping,
                             kAgentPhaseFailed})) {
    return fail("invalid agent phase " + quote(s.Agent.Phase));
  }
  if (!oneOf(s.Node.Gateway, {kGatewayDisconnected, kGatewayConnecting, kGatewayConnected})) {
    return fail("invalid gateway phase " + quote(s.Node.Gateway));
  }
  if (!oneOf(s.Node.Admission,
             {kAdmissionNotRequested, kAdmissionPending, kAdmissionReady, kAdmissionRejected})) {
    return fail("invalid admission phase " + quote(s.Node.Admission));
  }
  if (!oneOf(s.Runtime.Phase, {kRuntimeIdle, kRuntimeLocatingModel, kRuntimeDownloading, kRuntimeVerifying,
                               kRuntimePreparingEngine, kRuntimeLoading, kRuntimeReady, kRuntimeServing,
                               kRuntimeStopping, kRuntimeFailed})) {
    return fail("invalid runtime phase " + quote(s.Runtime.Phase));
  }
  return {};
}

Status validateNodeAndRuntime(const ControlSnapshot& s) {
  if (!s.Node.Paired) {
    if (!s.Node.NodeID.empty()) return fail("unpaired control snapshot exposes a node id");
  } else if (!validLocalIdentifier(s.Node.NodeID, 128)) {
    return fail("paired control snapshot has an invalid node id");
  }
  if (s.Agent.ProcessID < 0) return fail("control snapshot has an invalid process id");
  if (s.Node.Gateway == kGatewayConnected && s.Agent.Phase != kAgentPhaseRunning &&
      s.Agent.Phase != kAgentPhaseStopping) {
    return fail("gateway cannot be connected while the agent is not running");
  }
  if (s.Node.Admission == kAdmissionReady &&
      (s.Node.Gateway != kGatewayConnected || s.Runtime.Phase != kRuntimeServing)) {
    return fail("admission cannot be ready without a connected serving runtime");
  }
  const RuntimeStatus& r = s.Runtime;
  if (r.DownloadBytes < 0 || r.DownloadTotalBytes < 0 ||
      (r.DownloadTotalBytes > 0 && r.DownloadTotalBytes < r.DownloadBytes)) {
    return fail("invalid model download progress");
  }
  if (!r.ServiceID.empty() && !validLocalIdentifier(r.ServiceID, 64)) {
    return fail("control snapshot has an invalid service id");
  }
  if (!r.ModelKey.empty() && !validBackendModel(r.ModelKey))
    return fail("control snapshot has an invalid model key");
  return {};
}

Status validateHost(const HostStatus& h) {
  if (!validLocalIdentifier(h.OS, 32) || !validLocalIdentifier(h.Architecture, 32) ||
      h.MemoryTotalBytes < 0 || h.MemoryAvailableBytes < 0 ||
      (h.MemoryTotalBytes > 0 && h.MemoryTotalBytes < h.MemoryAvailableBytes)) {
    return fail("control snapshot has invalid host metadata");
  }
  if (!h.Accelerator.empty() && !validLocalIdentifier(h.Accelerator, 80)) {
    return fail("control snapshot has an invalid accelerator");
  }
  if (!boundedText(h.GPUName, kMaxSnapshotGPUNameBytes) || h.GPUMemoryBytes < 0) {
    return fail("control snapshot has an invalid graphics card");
  }
  if (h.Devices.size() > kMaxSnapshotDevices) return fail("control snapshot has too many graphics cards");
  for (const auto& d : h.Devices) {
    if (!boundedText(d.Name, kMaxSnapshotGPUNameBytes) || !boundedText(d.Key, kMaxSnapshotDeviceWordBytes) ||
        !boundedText(d.Problem, kMaxSnapshotDeviceWordBytes) || d.MemoryBytes < 0) {
      return fail("control snapshot has an invalid graphics card");
    }
  }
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

Status ValidateControlSnapshot(const ControlSnapshot& s) {
  if (s.Version != 1) return fail("unsupported control snapshot version " + std::to_string(s.Version));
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
    if (!validLocalIdentifier(e.Code, 80) || base::trimSpace(e.Message).empty() ||
        !boundedText(e.Message, kMaxSnapshotErrorMessageBytes) || !e.At) {
      return fail("control snapshot has an invalid last error");
    }
  }
  if (s.ProviderState().Routable && !s.Agent.DesiredRunning) {
    return fail("routable provider is not desired to be running");
  }
  return {};
}

}  // namespace tovrel::provider
