// The control methods' handlers: each call, already decoded and checked, mapped to an operation of
// the controller or its state store, and each failure mapped to a control error. Thread-safe as
// the controller is; a call may take as long as its operation (seconds for diagnostics or an app
// update).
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

// Runs a decoded call: its result (JSON) or its control error. serverCtx bounds the operations that
// run under the server's context (diagnostics, app updates, pairing's 45 s). Secrets among the
// params are wiped once used.
std::expected<base::json::OJson, ControlError> dispatchControlRequest(AgentController& controller,
                                                                      const base::Context& serverCtx,
                                                                      ControlCall& call);

}  // namespace tovrel::provider
