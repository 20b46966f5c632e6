// The controller's diagnostics: the report from copies of its settings, hardware and snapshot,
// and the upload of a report as a support report.
#include "agent/internal/base/crypto.h"
#include "agent/internal/base/scope_guard.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/control/controller.h"
#include "agent/internal/provider/gateway/pairing.h"
#include "agent/internal/provider/host/diagnostics_report.h"
#include "agent/internal/provider/host/support_upload.h"

namespace tovrel::provider {

namespace {

// Fills only what the snapshot knows; Diagnostics adds the settings, hardware, version, folder and
// time. An engine test or last error that the snapshot lacks stays unset in the result.
DiagnosticsInputs snapshotInputs(const ControlSnapshot& snapshot) {
  DiagnosticsInputs in;
  in.engine = snapshot.Runtime.Engine;
  in.engineDevice = snapshot.Runtime.EngineDevice;
  in.engineNote = snapshot.Runtime.EngineNote;
  in.accelerator = snapshot.Host.Accelerator;
  for (const HostDevice& d : snapshot.Host.Devices)
    in.devices.push_back({d.Key, d.Name, d.MemoryBytes, d.Problem});
  if (snapshot.EngineTest) {
    const EngineTestStatus& t = *snapshot.EngineTest;
    in.engineTest = DiagnosticEngineTest{t.At, t.Phase, t.Engine, t.Device, t.Message};
  }
  if (snapshot.LastError) {
    in.lastError =
        DiagnosticAppError{snapshot.LastError->At, snapshot.LastError->Code, snapshot.LastError->Message};
  }
  return in;
}

}  // namespace

// The snapshot, settings and hardware come from separate calls, not under one lock, so a change
// between them can show in one part of the report and not in another.
std::string AgentController::Diagnostics(const base::Context& ctx) {
  DiagnosticsInputs in = snapshotInputs(state_->Snapshot());
  const NodeConfig config = Config();
  in.compute = config.Compute;
  in.hardware = host_.hardware();
  for (const ServiceConfig& s : config.Services) {
    in.services.push_back(
        {s.Source.Type, s.Source.ModelKey, s.Source.BackendModel, s.ContextSize, s.Enabled});
  }
  in.version = options_.Runtime.RunnerVersion;
  in.stateDirectory = options_.StateDirectory;
  in.now = options_.Now();
  // The token is not among the inputs: the report fetches it through this callback, which takes
  // mu_ for the read alone and returns the token current at that moment.
  return diagnosticsReport(ctx, in, [this] {
    std::lock_guard lock(mu_);
    return credential_.Token;
  });
}

base::Result<protocol::SupportReportReceipt> AgentController::SendDiagnostics(const base::Context& ctx,
                                                                              std::string_view submissionID,
                                                                              std::string_view text) {
  // Comes before the credential is copied, so a malformed report is refused with this message even
  // on a computer that is not linked.
  if (!protocol::ValidSupportSubmissionID(submissionID) || !protocol::ValidSupportDiagnostic(text)) {
    return base::fail("The diagnostic report is invalid or too large. Collect it again.");
  }
  NodeCredential credential = this->credential();
  SupportUpload upload;
  // Declared after both objects, so it is destroyed before them and wipes their tokens on each
  // return below. It touches these copies only; the controller keeps its own credential.
  const base::ScopeGuard wipe([&] {
    base::secureZero(credential.Token);
    base::secureZero(upload.nodeToken);
  });
  if (credential.NodeID.empty() || credential.Token.empty()) {
    return base::fail("Link this computer to your Tovrel account before sending a report.");
  }
  // Turns the saved WebSocket address into the HTTP origin for the upload: a wss gateway gives
  // https on the same host and port.
  auto origin = normalizePairingGateway(pairingHTTPOrigin(credential.Gateway));
  if (!origin) return base::fail("The saved Tovrel address is invalid. Link this computer again.");

  upload.origin = *origin;
  upload.nodeID = credential.NodeID;
  upload.nodeToken = credential.Token;
  upload.appVersion = options_.Runtime.RunnerVersion;
  upload.submissionID = std::string(submissionID);
  upload.text = std::string(text);
  const std::shared_ptr<base::HttpClient> client =
      options_.HTTPClient ? options_.HTTPClient : base::HttpClient::createForInternet();
  auto id = uploadSupportReport(ctx, *client, upload);
  // Wiped before the result is looked at, so a failed upload clears this copy as well; the
  // caller's text is untouched.
  base::secureZero(upload.text);
  if (!id) return base::fail(id.error());
  return protocol::SupportReportReceipt{*id};
}

}  // namespace tovrel::provider
