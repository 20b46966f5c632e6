// The snapshot changes of the sharing lifecycle, as functions on a candidate snapshot that the
// controller applies through the state store's Update; and the texts they write. Every field not
// named keeps its value. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/provider/controlproto/node_config.h"
#include "agent/internal/provider/controlproto/snapshot.h"
#include "agent/internal/provider/gateway/runner_status.h"

namespace tovrel::provider {

// The message of a runner error code for the person.
std::string runnerStatusMessage(std::string_view code);

// A model key as the snapshot holds it: trimmed of surrounding white space, and empty when it is
// still not a valid model name.
std::string snapshotModelKey(std::string_view key);
// A failure text as last_error holds it: valid UTF-8, at most 512 bytes (cut at a character
// boundary), and a fixed sentence in place of a blank one.
std::string snapshotErrorMessage(std::string_view text);

// Agent "starting", desired running with the agent's process id; gateway disconnected; runtime
// "locating_model" of the only service (none: empty); no last error.
void applyPreparing(ControlSnapshot& s, int64_t processID, const ServiceConfig* service);
// Runtime replaced by the phase and counts of the service's model (total below 0 counts as 0,
// done as 0 below 0 and at most a positive total; 0 without a total).
void applyRuntimeProgress(ControlSnapshot& s, std::string_view phase, const std::string& serviceID,
                          std::string_view modelKey, int64_t done, int64_t total);
// Runtime replaced by the phase of the service's model, nothing else.
void applyRuntime(ControlSnapshot& s, std::string_view phase, const std::string& serviceID,
                  std::string_view modelKey);
// Agent "running", desired running, the process id and the start time.
void applyRunning(ControlSnapshot& s, SystemTime startedAt, int64_t processID);
// Runtime "serving" with the engine facts (empty for a connected endpoint).
void applyServing(ControlSnapshot& s, const std::string& serviceID, std::string_view modelKey,
                  const std::string& engine, const std::string& engineNote, const std::string& engineDevice);
// The gateway session's status: node gateway, admission and heartbeat, the request counters and
// the last error (removed for no code and for "session_disconnected").
void applyRunnerStatus(ControlSnapshot& s, const RunnerStatus& status, SystemTime now);
// Agent and runtime "stopping", not desired running, admission not requested.
void applyDesiredStopped(ControlSnapshot& s);
// Agent "stopped", runtime "idle", gateway disconnected; no sensors, counters or last error.
void applyStopped(ControlSnapshot& s);
// Agent and runtime "failed" for the service (none: empty), gateway disconnected, no sensors or
// counters, and the last error.
void applyFailed(ControlSnapshot& s, const std::string& code, std::string_view message, bool retryable,
                 const ServiceConfig* service, SystemTime now);

}  // namespace tovrel::provider
