// The agent controller: the facade the control server calls. It holds the settings, the link to
// the account, the model catalog and the state store, and hands the rest to its parts: the
// sharing lifecycle (sharing_lifecycle.h), the engine self-test (engine_selftest.h), the host
// facts and sensors (host_watch.h), app updates (app_updates.h); diagnostics are in
// controller_diagnostics.cpp. What runs (idle, starting, sharing, testing) is one activity value
// that settings, pairing, sharing and the test ask. Thread-safe: operations that change settings,
// credential or what runs serialise on the operation lock `opMu_`; the fields marked below are
// guarded by `mu_`, which is never held across input or output nor while a part is called. Lock
// order: `opMu_`, then `mu_` or one part's own lock, then the activity's, then the state store's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/protocol/support_report.h"
#include "agent/internal/provider/control/app_updates.h"
#include "agent/internal/provider/control/background_tasks.h"
#include "agent/internal/provider/control/controller_activity.h"
#include "agent/internal/provider/control/controller_config.h"
#include "agent/internal/provider/control/credential_store.h"
#include "agent/internal/provider/control/engine_selftest.h"
#include "agent/internal/provider/control/host_watch.h"
#include "agent/internal/provider/control/sharing_lifecycle.h"
#include "agent/internal/provider/control/state_store.h"
#include "agent/internal/provider/controlproto/node_config.h"
#include "agent/internal/provider/gateway/node_credential.h"
#include "agent/internal/provider/models/catalog.h"
#include "agent/internal/provider/models/model_view.h"
#include "agent/internal/provider/update/app_update.h"

namespace tovrel::provider {

class AgentController {
 public:
  ~AgentController();
  AgentController(const AgentController&) = delete;
  AgentController& operator=(const AgentController&) = delete;

  // ---- settings, pairing, models ----

  // A copy of the current settings; its services are always a list, never null.
  NodeConfig Config() const;
  // Saves new settings made against expectedRevision (the new revision must be the next one).
  // Errors: ValidateNodeConfig's, "Finish or stop the engine test before changing settings.",
  // provider_running, revision_conflict, or the save's own.
  base::Status UpdateConfig(uint64_t expectedRevision, const NodeConfig& config);
  // Errors: "backend credential reference is invalid", "backend credential is still referenced
  // by the active configuration", or the store's own.
  base::Status DeleteBackendCredential(const base::Context& ctx, const std::string& ref);
  // Links the computer with a pairing code or payload; ctx bounds the exchange.
  // Errors: provider_running, the pairing exchange's, the credential file's.
  base::Status Pair(const base::Context& ctx, std::string_view input);
  // The model list: listed models for this host, then the unlisted files found.
  base::Result<std::vector<ModelView>> Models() const;
  // The models a person's endpoint lists, within 5 seconds. credentialValue wins over
  // credentialRef; neither is ever echoed.
  base::Result<std::vector<ModelView>> DiscoverBackendModels(const std::string& baseURL,
                                                             const std::string& credentialRef,
                                                             std::string credentialValue) const;
  // Always model_download_unavailable: a listed model is downloaded when sharing starts.
  base::Status DownloadModel(const base::Context& ctx, std::string_view modelKey) const;

  // ---- sharing and the engine test ----

  // Starts sharing in the background (SharingLifecycle::StartAsync).
  base::Status StartAsync() { return sharing_.StartAsync(); }
  // Cancels whatever start or engine test is under way, waits for it and closes the runtime.
  // Never fails.
  base::Status Stop() {
    return sharing_.Stop([this] { selfTest_.Stop(); });
  }
  // Ends the controller's context, then stops sharing; waits for the controller's tasks. May be
  // called more than once; never fails.
  base::Status Close();
  // Starts the engine self-test in the background (EngineSelfTest::Start).
  base::Status TestEngine();

  // ---- app updates and diagnostics ----

  // Checks for a newer app version and, with prepare, stages it (AppUpdates::Check).
  base::Result<provider::AppUpdate> AppUpdate(const base::Context& ctx, bool prepare) {
    return updates_.Check(ctx, prepare);
  }
  // The diagnostics report, redacted, within 35 seconds (or less with ctx); never fails. The
  // field locks are held only to copy settings, hardware and, at the end, the node token
  // (controller_diagnostics.cpp).
  std::string Diagnostics(const base::Context& ctx);
  // Uploads a report to the service as a support report and returns its number, within 20
  // seconds (or less with ctx). Errors: one sentence for the person each ("The diagnostic report
  // is invalid or too large. Collect it again.", "Link this computer to your Tovrel account
  // before sending a report.", "The saved Tovrel address is invalid. Link this computer again.",
  // or the upload's own).
  base::Result<protocol::SupportReportReceipt> SendDiagnostics(const base::Context& ctx,
                                                               std::string_view submissionID,
                                                               std::string_view text);

  // ---- shared parts ----

  ControlStateStore& state() const { return *state_; }
  const base::ChangeSignal& StateChanged() const { return state_->Changed(); }
  BackendCredentialStore& credentialStore() const { return *options_.CredentialStore; }
  const AgentControllerConfig& options() const { return options_; }

 private:
  friend base::Result<std::shared_ptr<AgentController>> NewAgentController(const base::Context& ctx,
                                                                           AgentControllerConfig config);
  AgentController(std::pair<base::Context, base::CancelFunc> lifetime, AgentControllerConfig options,
                  ModelCatalog catalog);

  // Record host, node and selection facts in the snapshot.
  void refreshHostState();
  void refreshNodeState();
  void applySelectedModelToState();
  // Copies under mu_.
  NodeCredential credential() const;
  std::string compute() const;

  const AgentControllerConfig options_;  // defaults applied
  const ModelCatalog catalog_;
  base::Context ctx_;  // fixed; ends at Close
  base::CancelFunc cancel_;
  mutable std::mutex mu_;                     // the field lock
  std::mutex opMu_;                           // one settings, pairing, start, stop or test start at a time
  NodeConfig config_;                         // guarded by mu_
  NodeCredential credential_;                 // guarded by mu_; empty when not paired
  std::string instanceID_;                    // guarded by mu_
  std::shared_ptr<ControlStateStore> state_;  // fixed; has its own lock
  ControllerActivity activity_;
  // The sensor task, start tasks, session watchers and the engine test; waited for by Close.
  BackgroundTasks tasks_;
  HostWatch host_;
  SharingLifecycle sharing_;
  EngineSelfTest selfTest_;
  AppUpdates updates_;
};

// Builds the controller: defaults, catalog, settings file, credential file, host facts, the last
// engine test, and the sensor task. Errors: DefaultStateDirectory's, the catalog check's or
// "load model list: ...", "load node config: ...", "load node credential: ...", "start the host
// sensors task: ...".
base::Result<std::shared_ptr<AgentController>> NewAgentController(const base::Context& ctx,
                                                                  AgentControllerConfig config);

}  // namespace tovrel::provider
