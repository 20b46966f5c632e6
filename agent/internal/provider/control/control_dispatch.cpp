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

ControlError makeControlError(std::string code, std::string message, bool retryable) {
  return ControlError{std::move(code), std::move(message), retryable};
}

template <class Params>
Params decodeParams(const ControlRequest& request) {
  Params params;
  // Validation already decoded these params; a failure here cannot happen.
  (void)decodeStrictControlJSON(request.Params.empty() ? "{}" : request.Params, params);
  return params;
}

template <class Rows>
OJson rowsJson(const Rows& rows) {
  OJson list = OJson::array();
  for (const auto& row : rows) list.push_back(row.toJson());
  return list;
}

}  // namespace

ControlError controlErrorFromError(const Error& err) {
  if (const AgentError* agent = findAgentError(err)) {
    return makeControlError(agent->Code(), agent->Message(), agent->Retryable());
  }
  if (isRunnerUpdateRequired(err)) return makeControlError("update_required", err.text(), false);
  return makeControlError("operation_failed", err.text(), true);
}

bool controlMethodOnlyReads(std::string_view method) {
  return method == kMethodStateGet || method == kMethodStateWatch || method == kMethodConfigGet;
}

std::expected<OJson, ControlError> dispatchControlRequest(AgentController& c, const base::Context& serverCtx,
                                                          const ControlRequest& request) {
  const std::string& m = request.Method;
  auto snapshot = [&] { return c.state().Snapshot().toJson(); };
  auto mapped = [](const Error& err) { return std::unexpected(controlErrorFromError(err)); };
  auto coded = [](const char* code, const Error& err) {
    return std::unexpected(makeControlError(code, err.text(), false));
  };

  if (m == kMethodStateGet || m == kMethodStateWatch) return snapshot();
  if (m == kMethodConfigGet) return c.Config().toJson();
  if (m == kMethodConfigUpdate) {
    auto params = decodeParams<ConfigUpdateParams>(request);
    if (auto st = c.UpdateConfig(params.ExpectedRevision, params.Config); !st) return mapped(st.error());
    return c.Config().toJson();
  }
  if (m == kMethodPair) {
    auto params = decodeParams<PairParams>(request);
    auto [pairCtx, cancel] = base::Context::withTimeout(serverCtx, kPairLimit);
    auto st = c.Pair(pairCtx, params.Code);
    cancel();
    base::secureZero(params.Code);
    if (!st) return mapped(st.error());
    return snapshot();
  }
  if (m == kMethodProviderStart) {
    if (auto st = c.StartAsync(); !st) return mapped(st.error());
    return snapshot();
  }
  if (m == kMethodProviderStop) {
    if (auto st = c.Stop(); !st) return mapped(st.error());
    return snapshot();
  }
  if (m == kMethodProviderRestart) {
    if (auto st = c.Stop(); !st) return mapped(st.error());
    if (auto st = c.StartAsync(); !st) return mapped(st.error());
    return snapshot();
  }
  if (m == kMethodEngineTest) {
    if (auto st = c.TestEngine(); !st) return coded("engine_test_failed", st.error());
    return snapshot();
  }
  if (m == kMethodModelsList) {
    auto rows = c.Models();
    if (!rows) return mapped(rows.error());
    return rowsJson(*rows);
  }
  if (m == kMethodModelsDownload) {
    auto params = decodeParams<ModelDownloadParams>(request);
    if (auto st = c.DownloadModel(serverCtx, params.ModelKey); !st) return mapped(st.error());
    return nullptr;
  }
  if (m == kMethodDiagnosticsGet) return OJson(c.Diagnostics(serverCtx));
  if (m == kMethodDiagnosticsSend) {
    auto params = decodeParams<DiagnosticsSendParams>(request);
    auto receipt = c.SendDiagnostics(serverCtx, params.SubmissionID, params.Text);
    if (!receipt) return coded("report_send_failed", receipt.error());
    return receipt->toJson();
  }
  if (m == kMethodAppUpdateCheck || m == kMethodAppUpdatePrepare) {
    auto update = c.AppUpdate(serverCtx, m == kMethodAppUpdatePrepare);
    if (!update) return coded("app_update_failed", update.error());
    return update->toJson();
  }
  if (m == kMethodBackendCredentialSet) {
    auto params = decodeParams<BackendCredentialSetParams>(request);
    auto [putCtx, cancel] = base::Context::withTimeout(serverCtx, kCredentialLimit);
    auto ref = c.credentialStore().Put(putCtx, params.Value);
    cancel();
    base::secureZero(params.Value);
    if (!ref) return mapped(ref.error());
    return OJson{{"credential_ref", *ref}};
  }
  if (m == kMethodBackendCredentialDelete) {
    auto params = decodeParams<BackendCredentialDeleteParams>(request);
    auto [deleteCtx, cancel] = base::Context::withTimeout(serverCtx, kCredentialLimit);
    auto st = c.DeleteBackendCredential(deleteCtx, params.CredentialRef);
    cancel();
    if (!st) return mapped(st.error());
    return OJson{{"deleted", true}};
  }
  if (m == kMethodBackendModelsDiscover) {
    auto params = decodeParams<BackendModelsDiscoverParams>(request);
    auto rows =
        c.DiscoverBackendModels(params.BaseURL, params.CredentialRef, std::move(params.CredentialValue));
    if (!rows) return mapped(rows.error());
    return rowsJson(*rows);
  }
  return std::unexpected(makeControlError("unsupported_method", "unsupported control method", false));
}

}  // namespace tovrel::provider
