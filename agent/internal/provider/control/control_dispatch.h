// The control methods: each request, already validated, mapped to an operation of the controller
// or its state store, and each failure mapped to a control error. Thread-safe as the controller
// is; a call may take as long as its operation (seconds for diagnostics or an app update).
#pragma once

#include <expected>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/provider/control/controller.h"
#include "agent/internal/provider/controlproto/control_protocol.h"

namespace tovrel::provider {

// The failure of an operation as a control error.
ControlError controlErrorFromError(const base::Error& err);

// Runs a validated request's method: its result (JSON) or its control error. serverCtx bounds the
// operations that run under the server's context (diagnostics, app updates, pairing's 45 s).
std::expected<base::json::OJson, ControlError> dispatchControlRequest(AgentController& controller,
                                                                      const base::Context& serverCtx,
                                                                      const ControlRequest& request);

// Whether the method only copies state held in memory (the snapshot, the settings): it never
// waits for input or output or for another operation.
bool controlMethodOnlyReads(std::string_view method);

}  // namespace tovrel::provider
