/*
 * Turns each step of sharing into edits of a ControlSnapshot: preparing, progress, running,
 * serving, stopping, stopped and failed. The functions work only on the snapshot passed in and
 * take times and process IDs as arguments, so they hold no state and the caller provides any
 * locking. Most runtime changes replace the whole runtime status through one helper, which keeps
 * values of an earlier step from lingering. Text from outside passes through the key and message
 * helpers to fit the snapshot's limits.
 */
#include "agent/internal/provider/control/sharing_changes.h"

#include <algorithm>

#include "agent/internal/base/text.h"

namespace tovrel::provider {

namespace {

constexpr std::string_view kBlankErrorMessage =
    "sharing stopped because of a problem that gave no description";

// Leaves the last heartbeat time in place; only the two phases are reset.
void disconnect(NodeStatus& node) {
  node.Gateway = std::string(kGatewayDisconnected);
  node.Admission = std::string(kAdmissionNotRequested);
}

// Starts from a default status, so download counts and engine fields disappear unless the caller
// sets them afterwards.
RuntimeStatus runtimeOf(std::string_view phase, const std::string& serviceID, std::string_view modelKey) {
  RuntimeStatus r;
  r.Phase = std::string(phase);
  r.ServiceID = serviceID;
  r.ModelKey = snapshotModelKey(modelKey);
  return r;
}

}  // namespace

std::string runnerStatusMessage(std::string_view code) {
  if (code == "admission_timeout") return "the Gateway did not finish provider admission in time";
  if (code == "admission_rejected") return "the Gateway rejected this provider offer";
  if (code == "update_required") return "the Gateway requires a newer provider runtime";
  return "provider Gateway session is not ready";
}

// An invalid key becomes empty instead of an error, so a bad model key never blocks a status
// change.
std::string snapshotModelKey(std::string_view key) {
  std::string trimmed = base::trimSpace(key);
  return validBackendModel(trimmed) ? trimmed : "";
}

std::string snapshotErrorMessage(std::string_view text) {
  // Invalid bytes are removed before the cut, so the limit applies to the final text. The blank
  // check comes last because the removal may leave nothing.
  std::string message = base::truncateUTF8(base::toValidUTF8(text, ""), kMaxSnapshotErrorMessageBytes);
  if (base::trimSpace(message).empty()) return std::string(kBlankErrorMessage);
  return message;
}

void applyPreparing(ControlSnapshot& s, int64_t processID, const ServiceConfig* service) {
  s.Agent.Phase = std::string(kAgentPhaseStarting);
  s.Agent.DesiredRunning = true;
  s.Agent.ProcessID = processID;
  s.Agent.StartedAt.reset();
  disconnect(s.Node);
  // Without a service the phase is still shown, with empty ID and model key.
  s.Runtime = service ? runtimeOf(kRuntimeLocatingModel, service->ID, service->Source.ModelKey)
                      : runtimeOf(kRuntimeLocatingModel, "", "");
  s.LastError.reset();
}

void applyRuntimeProgress(ControlSnapshot& s, std::string_view phase, const std::string& serviceID,
                          std::string_view modelKey, int64_t done, int64_t total) {
  const int64_t shownTotal = std::max<int64_t>(total, 0);
  int64_t shownDone = std::max<int64_t>(done, 0);
  // Keeps done from exceeding a known total: 150 of 100 is shown as 100 of 100, and -5 of 100 as 0
  // of 100.
  if (total > 0) shownDone = std::min(shownDone, shownTotal);
  s.Runtime = runtimeOf(phase, serviceID, modelKey);
  // With an unknown total both numbers are zero: 50 of 0 is shown as 0 of 0.
  s.Runtime.DownloadBytes = total >= 1 ? shownDone : 0;
  s.Runtime.DownloadTotalBytes = shownTotal;
}

void applyRuntime(ControlSnapshot& s, std::string_view phase, const std::string& serviceID,
                  std::string_view modelKey) {
  s.Runtime = runtimeOf(phase, serviceID, modelKey);
}

void applyRunning(ControlSnapshot& s, SystemTime startedAt, int64_t processID) {
  // Only the agent part changes; node and runtime keep what earlier steps recorded.
  s.Agent.Phase = std::string(kAgentPhaseRunning);
  s.Agent.DesiredRunning = true;
  s.Agent.ProcessID = processID;
  s.Agent.StartedAt = startedAt;
}

void applyServing(ControlSnapshot& s, const std::string& serviceID, std::string_view modelKey,
                  const std::string& engine, const std::string& engineNote, const std::string& engineDevice) {
  s.Runtime = runtimeOf(kRuntimeServing, serviceID, modelKey);
  s.Runtime.Engine = engine;
  s.Runtime.EngineNote = engineNote;
  s.Runtime.EngineDevice = base::truncateUTF8(engineDevice, kMaxSnapshotEngineDeviceBytes);
}

void applyRunnerStatus(ControlSnapshot& s, const RunnerStatus& status, SystemTime now) {
  s.Node.Gateway = std::string(gatewayPhaseName(status.Gateway));
  s.Node.Admission = std::string(admissionPhaseName(status.Admission));
  // A status without a heartbeat keeps the previously recorded time.
  if (status.LastHeartbeatAt) s.Node.LastHeartbeatAt = *status.LastHeartbeatAt;
  s.Activity.ActiveRequests = status.ActiveRequests;
  s.Activity.RequestsServed = status.RequestsServed;
  s.Activity.RequestsFailed = status.RequestsFailed;
  s.Activity.LastRequestAt = status.LastRequestAt;
  const std::string& code = status.LastErrorCode;
  // A plain disconnect counts as no error and clears an earlier one; the gateway phase set above
  // still reports the connection state.
  if (code.empty() || code == "session_disconnected") {
    s.LastError.reset();
    return;
  }
  // Every code is marked retryable except `update_required`.
  s.LastError = StatusError{code, runnerStatusMessage(code), code != "update_required", now};
}

void applyDesiredStopped(ControlSnapshot& s) {
  s.Agent.Phase = std::string(kAgentPhaseStopping);
  s.Agent.DesiredRunning = false;
  s.Node.Admission = std::string(kAdmissionNotRequested);
  // Only the phase is replaced, so the service, model and engine stay visible while sharing winds
  // down. The gateway phase is also left alone.
  s.Runtime.Phase = std::string(kRuntimeStopping);
}

void applyStopped(ControlSnapshot& s) {
  s.Agent = AgentStatus{};
  s.Agent.Phase = std::string(kAgentPhaseStopped);
  disconnect(s.Node);
  s.Runtime = RuntimeStatus{};
  s.Runtime.Phase = std::string(kRuntimeIdle);
  // Clears the reading at once instead of waiting for the next sensor pass to do it.
  s.Host.Sensors.reset();
  s.Activity = ActivityStatus{};
  s.LastError.reset();
}

void applyFailed(ControlSnapshot& s, const std::string& code, std::string_view message, bool retryable,
                 const ServiceConfig* service, SystemTime now) {
  s.Agent = AgentStatus{};
  s.Agent.Phase = std::string(kAgentPhaseFailed);
  disconnect(s.Node);
  std::string modelKey;
  if (service) {
    // A connected endpoint is identified by its backend model, every other source type by its
    // model key.
    modelKey = service->Source.Type == kSourceConnectedEndpoint ? service->Source.BackendModel
                                                                : service->Source.ModelKey;
  }
  s.Runtime = runtimeOf(kRuntimeFailed, service ? service->ID : "", modelKey);
  s.Host.Sensors.reset();
  // Only the counters are zeroed; the time of the last request survives a failure, whereas
  // `applyStopped` resets the whole activity.
  s.Activity.ActiveRequests = 0;
  s.Activity.RequestsServed = 0;
  s.Activity.RequestsFailed = 0;
  s.LastError = StatusError{code, snapshotErrorMessage(message), retryable, now};
}

}  // namespace tovrel::provider
