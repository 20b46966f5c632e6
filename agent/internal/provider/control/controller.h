// The agent controller: holds the settings, the link to the account, the model catalog, the last
// host facts and the state store, and runs the operations the control server calls (settings,
// pairing, model lists, sharing, app updates, diagnostics). Thread-safe: operations that change
// settings, credential or sharing serialise on the operation lock `opMu_`; the fields marked
// below are guarded by `mu_`, which is never held across input or output. Lock order: `opMu_`,
// then `mu_`, then the state store's own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/task_threads.h"
#include "agent/internal/protocol/support_report.h"
#include "agent/internal/provider/common/host_types.h"
#include "agent/internal/provider/control/credential_store.h"
#include "agent/internal/provider/control/state_store.h"
#include "agent/internal/provider/controlproto/node_config.h"
#include "agent/internal/provider/controlproto/snapshot.h"
#include "agent/internal/provider/gateway/node_credential.h"
#include "agent/internal/provider/host/hardware.h"
#include "agent/internal/provider/host/sensors.h"
#include "agent/internal/provider/models/catalog.h"
#include "agent/internal/provider/models/download.h"
#include "agent/internal/provider/models/model_view.h"
#include "agent/internal/provider/runtime/runtime_options.h"
#include "agent/internal/provider/runtime/runtime_session.h"
#include "agent/internal/provider/update/app_update.h"
#include "agent/internal/provider/update/app_update_prepare.h"

namespace tovrel::provider {

// The end of one task, raised once and waited for by any number of others: a stop waits for the
// start task and the engine test, but not for the session watchers that run beside them.
// Thread-safe.
class DoneSignal {
 public:
  DoneSignal() { std::tie(ctx_, raise_) = base::Context::withCancel(base::Context::background()); }
  void raise() const { raise_(); }
  void wait() const { ctx_.wait(); }

 private:
  base::Context ctx_;
  base::CancelFunc raise_;
};

struct AgentControllerConfig {
  std::string StateDirectory;            // default: DefaultStateDirectory()
  std::string CredentialFile;            // default: credential.json in the state directory
  std::string ConfigFile;                // default: node-config.json in the state directory
  std::vector<std::string> ModelRoots;   // default: the two desktop model folders under "~"
  RuntimeOptions Runtime;                // template of every sharing runtime and the engine test
  std::string PairingGateway;            // default: the GatewayURL of Runtime
  std::shared_ptr<base::Logger> Logger;  // default: the process-wide logger
  std::shared_ptr<BackendCredentialStore> CredentialStore;  // default: files under "credentials"
  std::function<SystemTime()> Now;                          // default: the system clock
  std::optional<ModelCatalog> Catalog;                      // default: the built-in catalog
  std::shared_ptr<base::HttpClient> HTTPClient;             // downloads and app updates; none: their own
  std::string updateKeyring;  // replaces the keyring path of the update verification; "" for the built-in
  // Replaces StartRuntime for managed starts; none: StartRuntime.
  std::function<base::Result<std::shared_ptr<RuntimeSession>>(const base::Context&, RuntimeOptions)>
      startRuntime;

  // Not settings of the product: tests replace the connected runtime's start (none:
  // StartConnectedRuntime), the engine start of the self-test (none: startManagedRuntimeBackend)
  // and its diagnostic model (none: the built-in one), and shorten the waits.
  std::function<base::Result<std::shared_ptr<RuntimeSession>>(const base::Context&, ConnectedRuntimeOptions)>
      startConnectedRuntime;
  std::function<base::Result<ManagedBackendStart>(const base::Context&, const RuntimeOptions&)>
      startEngineBackend;
  std::optional<CatalogModelArtifact> DiagnosticModel;
  // Starts the thread of the named background task ("host sensors", "sharing start", "session
  // watcher", "engine test") by calling start, which returns the error of a thread that cannot
  // start; tests fail it in start's place. None: start is called.
  std::function<base::Status(std::string_view task, const std::function<base::Status()>& start)>
      spawnTaskThread;
  ModelDownloadOptions ModelDownload;
  std::chrono::milliseconds ConnectedProbeLimit{std::chrono::seconds(180)};
  std::chrono::milliseconds EngineTestLimit{std::chrono::seconds(360)};
  std::chrono::milliseconds EngineProbeLimit{std::chrono::seconds(45)};
  std::chrono::milliseconds UpdateRequestLimit{kAppUpdateRequestLimit};  // each update repository request

  // Host inspection; the defaults read the running system.
  HardwareSources Hardware;
  SensorSources Sensors;
  std::chrono::milliseconds SensorInterval{4000};
};

// What a start hands from its caller to its task.
struct PendingStart {
  uint64_t operationID = 0;
  base::CancelFunc cancel;
  base::Context ctx;
  NodeCredential credential;
  NodeConfig config;
  std::shared_ptr<DoneSignal> done;
};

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

  // Starts sharing in the background and returns at once; progress and later failures show in
  // the snapshot. Errors: the controller's context error, "Finish or stop the engine test before
  // sharing.", not_paired, model_not_selected, "start the sharing start task: ..." (the last two
  // also fail the start in the snapshot). A start while sharing runs or starts does nothing.
  base::Status StartAsync();
  // Cancels whatever start or engine test is under way, waits for it and closes the runtime.
  // Never fails.
  base::Status Stop();
  // Ends the controller's context, then stops sharing; waits for the controller's tasks. May be
  // called more than once; never fails.
  base::Status Close();
  // Starts the engine self-test in the background. Errors: "Stop sharing or finish the current
  // test before testing the engine.", or the controller's context error. A test whose task
  // cannot start ends failed at once.
  base::Status TestEngine();

  // ---- app updates and diagnostics ----

  // Checks the update repository for a newer app version; with prepare, also stages its package
  // in a new prepared folder whose path the result's directory holds. One call at a time.
  // Errors: the link and address texts, the repository's, the verification's, the file system's.
  base::Result<provider::AppUpdate> AppUpdate(const base::Context& ctx, bool prepare);
  // The diagnostics report, redacted, within 35 seconds (or less with ctx); never fails. The
  // field lock is held only to copy settings, hardware and, at the end, the node token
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
  AgentController() = default;

  // Record host, node and selection facts in the snapshot.
  void refreshHostState();
  void refreshNodeState();
  void applySelectedModelToState();
  // The first found model file whose local key is modelKey: path and size, or model_not_found.
  base::Result<std::pair<std::string, int64_t>> findModel(std::string_view modelKey) const;
  base::Result<std::vector<LocalModel>> discoverModelFiles() const;
  void restoreEngineTest();
  // Samples the graphics card's sensors now and then every SensorInterval until ctx_ ends.
  void watchSensors();
  // Runs fn on a task of tasks_; a stray exception ends it with an ERROR line naming the task.
  // Error: "start the <name> task: ..." when no thread can be started (fn has not run then).
  base::Status spawnTask(std::string name, std::function<void()> fn);
  void sampleSensorsOnce();
  bool sharingActiveLocked() const { return session_ != nullptr || starting_; }
  // The update repository's address, the node token and the client, from the saved credential.
  base::Result<AppUpdateSource> appUpdateClient() const;

  // ---- sharing (sharing.cpp) ----
  base::Result<std::optional<PendingStart>> beginStart();
  void runStart(const PendingStart& start);
  base::Result<std::string> listedModelFile(const base::Context& ctx, uint64_t operationID,
                                            const ServiceConfig& service, const CatalogModelSpec& model);
  void startConnected(uint64_t operationID, const base::CancelFunc& cancel, const base::Context& ctx,
                      const NodeCredential& credential, const ServiceConfig& service);
  // Records a started session unless its start was overtaken; closes it and fails the start then.
  bool installSession(uint64_t operationID, const base::CancelFunc& cancel, const base::Context& ctx,
                      const std::shared_ptr<RuntimeSession>& session);
  void setRuntimePhase(uint64_t operationID, std::string_view phase, int64_t done, int64_t total,
                       const ServiceConfig& service);
  void watchSession(std::shared_ptr<RuntimeSession> session, ServiceConfig service);
  void finishSession(const std::shared_ptr<RuntimeSession>& session, const base::Status& err,
                     const ServiceConfig& service);
  void failStart(uint64_t operationID, const base::CancelFunc& cancel, const base::Error& err);
  // Fails a start that cannot go on after it may have installed its session: that session, which
  // nothing watches yet, is closed first.
  void abandonStart(uint64_t operationID, const base::CancelFunc& cancel, const base::Error& err);
  void watchInstalledSession(uint64_t operationID, const base::CancelFunc& cancel,
                             const std::shared_ptr<RuntimeSession>& session, const ServiceConfig& service);
  void setPreparing(const NodeConfig& config);
  void setFailed(const std::string& code, const std::string& message, bool retryable,
                 const ServiceConfig* service);
  void setDesiredStoppedLocked();
  void setStopped();
  // Copies the runner's status into the snapshot while session is still the current one.
  void syncRunnerStatus(const std::shared_ptr<RuntimeSession>& session, const RunnerStatus& status);

  // ---- engine self-test (engine_selftest.cpp) ----
  void runEngineTestTask(base::Context ctx, base::CancelFunc cancel, RuntimeOptions options, SystemTime at,
                         std::shared_ptr<DoneSignal> done);
  EngineTestStatus runEngineTest(const base::Context& ctx, RuntimeOptions options, SystemTime at);
  // Logs, keeps and publishes the outcome, then ends the test: testDone_ goes and done is raised.
  void endEngineTest(const EngineTestStatus& status, const base::CancelFunc& cancel, const DoneSignal& done);
  void setEngineTest(const EngineTestStatus& status);

  mutable std::mutex mu_;  // the field lock
  std::mutex opMu_;        // one settings, pairing, start or stop operation at a time
  std::mutex updateMu_;    // one app update check or preparation at a time
  base::Context ctx_;      // fixed; ends at Close
  base::CancelFunc cancel_;
  NodeConfig config_;                         // guarded by mu_
  NodeCredential credential_;                 // guarded by mu_; empty when not paired
  std::shared_ptr<ControlStateStore> state_;  // fixed; has its own lock
  AgentControllerConfig options_;             // fixed, defaults applied
  std::shared_ptr<RuntimeSession> session_;   // guarded by mu_
  bool starting_ = false;                     // guarded by mu_
  std::shared_ptr<DoneSignal> startDone_;     // guarded by mu_
  std::shared_ptr<DoneSignal> testDone_;      // guarded by mu_; present while the engine test runs
  base::CancelFunc testCancel_;               // guarded by mu_
  base::CancelFunc lifecycleCancel_;          // guarded by mu_
  uint64_t operationID_ = 0;                  // guarded by mu_
  std::string instanceID_;                    // guarded by mu_
  ModelCatalog catalog_;                      // fixed
  HardwareInfo hardware_;                     // guarded by mu_
  HostMemoryInfo memory_;                     // guarded by mu_

  // The sensor task, start tasks, session watchers and the engine test; waited for by Close.
  base::TaskThreads tasks_;
};

// Builds the controller: defaults, catalog, settings file, credential file, host facts, the last
// engine test, and the sensor task. Errors: DefaultStateDirectory's, the catalog check's or
// "load model list: ...", "load node config: ...", "load node credential: ...", "start the host
// sensors task: ...".
base::Result<std::shared_ptr<AgentController>> NewAgentController(const base::Context& ctx,
                                                                  AgentControllerConfig config);

// The main graphics card: the first, replaced by a later one only with strictly more memory,
// except that a card without name and memory gives way to the next. Null for no cards.
const GPUDevice* pickMainGraphicsCard(const std::vector<GPUDevice>& cards);

// The host facts of the snapshot from the detected hardware and memory: os, architecture,
// accelerator, memory, the main card's name (cut to 160 bytes) and memory, the device rows.
// The sensor sample stays as it is.
void applyHostFacts(HostStatus& host, const HardwareInfo& hardware, const HostMemoryInfo& memory,
                    std::string accelerator, std::vector<HostDevice> devices);

}  // namespace tovrel::provider
