/*
 * Turns one decoded control call into one outcome, either JSON or a ControlError. std::visit picks
 * the handle overload for the call's type, and that handler runs the controller operation. Several
 * handlers that act on the provider answer with a snapshot taken after the operation, so the
 * caller sees its effect without a second request. Nothing is kept between calls: the controller
 * and the server's context reach the handlers through Scope. Failures go through
 * controlErrorFromError, except where a handler gives a fixed code of its own.
 */
#include "agent/internal/provider/control/control_dispatch.h"

#include "agent/internal/base/crypto.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/gateway/runner_errors.h"

namespace tovrel::provider {

using base::Error;
using base::json::OJson;

namespace {

constexpr auto kPairLimit = std::chrono::seconds(45);
constexpr auto kCredentialLimit = std::chrono::seconds(10);

using Outcome = std::expected<OJson, ControlError>;

// What every handler is given.
struct Scope {
  // Both members are references and the Scope lives on the dispatcher's stack, so a handler must
  // not keep it past its return.
  AgentController& c;
  const base::Context& serverCtx;
};

std::unexpected<ControlError> mapped(const Error& err) { return std::unexpected(controlErrorFromError(err)); }
// The fixed code replaces any code the error carries, and the result is marked not retryable even
// if an AgentError inside says otherwise.
std::unexpected<ControlError> coded(const char* code, const Error& err) {
  return std::unexpected(ControlError{code, err.text(), false});
}

OJson snapshot(const Scope& s) { return s.c.state().Snapshot().toJson(); }

template <class Rows>
OJson rowsJson(const Rows& rows) {
  // Starts as an array, so that no rows gives [] and not null.
  OJson list = OJson::array();
  for (const auto& row : rows) list.push_back(row.toJson());
  return list;
}

// One handler for each entry of the table.

Outcome handle(const Scope& s, ControlCallOf<MethodStateGet>&) { return snapshot(s); }
// Gives the first snapshot only; later state.changed events come from the server's fan-out to
// watching connections.
Outcome handle(const Scope& s, ControlCallOf<MethodStateWatch>&) { return snapshot(s); }
Outcome handle(const Scope& s, ControlCallOf<MethodConfigGet>&) { return s.c.Config().toJson(); }

Outcome handle(const Scope& s, ControlCallOf<MethodConfigUpdate>& call) {
  if (auto st = s.c.UpdateConfig(call.params.ExpectedRevision, call.params.Config); !st)
    return mapped(st.error());
  // Read back from the controller, not echoed from the params.
  return s.c.Config().toJson();
}

Outcome handle(const Scope& s, ControlCallOf<MethodPair>& call) {
  auto [pairCtx, cancel] = base::Context::withTimeout(s.serverCtx, kPairLimit);
  auto st = s.c.Pair(pairCtx, call.params.Code);
  // Cancelling and wiping come before the result is looked at, so a failed pairing releases its
  // context and clears the code too.
  cancel();
  base::secureZero(call.params.Code);
  if (!st) return mapped(st.error());
  return snapshot(s);
}

Outcome handle(const Scope& s, ControlCallOf<MethodProviderStart>&) {
  if (auto st = s.c.StartAsync(); !st) return mapped(st.error());
  return snapshot(s);
}

Outcome handle(const Scope& s, ControlCallOf<MethodProviderStop>&) {
  if (auto st = s.c.Stop(); !st) return mapped(st.error());
  return snapshot(s);
}

Outcome handle(const Scope& s, ControlCallOf<MethodProviderRestart>&) {
  // A failed stop ends the restart without trying to start; a failed start is reported and the
  // stop is not undone.
  if (auto st = s.c.Stop(); !st) return mapped(st.error());
  if (auto st = s.c.StartAsync(); !st) return mapped(st.error());
  return snapshot(s);
}

Outcome handle(const Scope& s, ControlCallOf<MethodEngineTest>&) {
  if (auto st = s.c.TestEngine(); !st) return coded("engine_test_failed", st.error());
  return snapshot(s);
}

Outcome handle(const Scope& s, ControlCallOf<MethodModelsList>&) {
  auto rows = s.c.Models();
  if (!rows) return mapped(rows.error());
  return rowsJson(*rows);
}

Outcome handle(const Scope& s, ControlCallOf<MethodModelsDownload>& call) {
  if (auto st = s.c.DownloadModel(s.serverCtx, call.params.ModelKey); !st) return mapped(st.error());
  // Success with nothing to report: the result is JSON null.
  return nullptr;
}

Outcome handle(const Scope& s, ControlCallOf<MethodDiagnosticsGet>&) {
  return OJson(s.c.Diagnostics(s.serverCtx));
}

Outcome handle(const Scope& s, ControlCallOf<MethodDiagnosticsSend>& call) {
  auto receipt = s.c.SendDiagnostics(s.serverCtx, call.params.SubmissionID, call.params.Text);
  if (!receipt) return coded("report_send_failed", receipt.error());
  return receipt->toJson();
}

Outcome appUpdate(const Scope& s, bool prepare) {
  auto update = s.c.AppUpdate(s.serverCtx, prepare);
  if (!update) return coded("app_update_failed", update.error());
  return update->toJson();
}
Outcome handle(const Scope& s, ControlCallOf<MethodAppUpdateCheck>&) { return appUpdate(s, false); }
Outcome handle(const Scope& s, ControlCallOf<MethodAppUpdatePrepare>&) { return appUpdate(s, true); }

Outcome handle(const Scope& s, ControlCallOf<MethodBackendCredentialSet>& call) {
  auto [putCtx, cancel] = base::Context::withTimeout(s.serverCtx, kCredentialLimit);
  auto ref = s.c.credentialStore().Put(putCtx, call.params.Value);
  cancel();
  // Wiped whether or not the store took it; the answer carries the reference alone.
  base::secureZero(call.params.Value);
  if (!ref) return mapped(ref.error());
  return OJson{{"credential_ref", *ref}};
}

Outcome handle(const Scope& s, ControlCallOf<MethodBackendCredentialDelete>& call) {
  auto [deleteCtx, cancel] = base::Context::withTimeout(s.serverCtx, kCredentialLimit);
  auto st = s.c.DeleteBackendCredential(deleteCtx, call.params.CredentialRef);
  cancel();
  if (!st) return mapped(st.error());
  return OJson{{"deleted", true}};
}

Outcome handle(const Scope& s, ControlCallOf<MethodBackendModelsDiscover>& call) {
  auto& p = call.params;
  // The value is handed over by move, so p.CredentialValue must not be read after this call.
  auto rows = s.c.DiscoverBackendModels(p.BaseURL, p.CredentialRef, std::move(p.CredentialValue));
  if (!rows) return mapped(rows.error());
  return rowsJson(*rows);
}

}  // namespace

ControlError controlErrorFromError(const Error& err) {
  // The first match wins: an AgentError keeps its own code and retry flag, a required runner
  // update is not retryable, and anything else becomes operation_failed, which is.
  if (const AgentError* agent = findAgentError(err)) {
    return ControlError{agent->Code(), agent->Message(), agent->Retryable()};
  }
  if (isRunnerUpdateRequired(err)) return ControlError{"update_required", err.text(), false};
  return ControlError{"operation_failed", err.text(), true};
}

Outcome dispatchControlRequest(AgentController& c, const base::Context& serverCtx, ControlCall& call) {
  const Scope scope{c, serverCtx};
  // The call is visited by non-const reference, so handlers wipe the secrets in the caller's own
  // object. A method type without a handle overload fails to compile.
  return std::visit([&](auto& typed) { return handle(scope, typed); }, call);
}

}  // namespace tovrel::provider
