// The sharing lifecycle: a start and its task (a listed model found or downloaded, an unlisted
// file, or a connected endpoint probed; then the runtime), the progress it shows, the watcher of
// the running session, and stop. Every change of the snapshot goes through the state store; an
// operation number lets a start that a stop overtook back out without touching the snapshot.
// Thread-safe: a start's beginning and a whole stop hold the controller's operation lock; the
// fields below are guarded by `mu_`, which is never held across input or output. Lock order: the
// operation lock, then `mu_`, then the activity's and the state store's own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/control/background_tasks.h"
#include "agent/internal/provider/control/controller_activity.h"
#include "agent/internal/provider/control/controller_config.h"
#include "agent/internal/provider/control/state_store.h"
#include "agent/internal/provider/controlproto/node_config.h"
#include "agent/internal/provider/gateway/node_credential.h"
#include "agent/internal/provider/gateway/runner_status.h"
#include "agent/internal/provider/models/catalog.h"
#include "agent/internal/provider/runtime/runtime_session.h"

namespace tovrel::provider {

// What a lifecycle works with; the references outlive it.
struct SharingDependencies {
  const AgentControllerConfig& options;  // defaults applied
  base::Context ctx;                     // ends when the controller closes
  std::mutex& operationLock;             // the controller's: settings and pairing take it too
  ControllerActivity& activity;
  ControlStateStore& state;
  BackgroundTasks& tasks;
  const ModelCatalog& catalog;
  std::function<NodeCredential()> credential;  // the saved link; empty when not paired
  std::function<NodeConfig()> config;          // the saved settings
  std::function<void()> refreshHost;           // records the host facts again, once a model is served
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

class SharingLifecycle {
 public:
  explicit SharingLifecycle(SharingDependencies deps) : deps_(std::move(deps)) {}
  SharingLifecycle(const SharingLifecycle&) = delete;
  SharingLifecycle& operator=(const SharingLifecycle&) = delete;

  // Starts sharing in the background and returns at once; progress and later failures show in
  // the snapshot. Errors: the context's error, "Finish or stop the engine test before sharing.",
  // not_paired, model_not_selected, "start the sharing start task: ..." (the last two also fail
  // the start in the snapshot). A start while sharing runs or starts does nothing.
  base::Status StartAsync();
  // Cancels the start under way, calls alongside (may be empty: the controller stops its engine
  // test there), waits for the start and closes the runtime. Never fails.
  base::Status Stop(const std::function<void()>& alongside = {});

 private:
  base::Result<std::optional<PendingStart>> beginStart();
  void runStart(const PendingStart& start);
  // The path of the first found model file whose local key is modelKey, or model_not_found.
  base::Result<std::string> findModel(std::string_view modelKey) const;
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
  // Back to idle from starting or sharing; the activity is this lifecycle's then.
  void endActivityLocked();
  void setFailed(const std::string& code, const std::string& message, bool retryable,
                 const ServiceConfig* service);
  void setDesiredStoppedLocked();
  void setStopped();
  // Copies the runner's status into the snapshot while session is still the current one.
  void syncRunnerStatus(const std::shared_ptr<RuntimeSession>& session, const RunnerStatus& status);

  const SharingDependencies deps_;
  const AgentControllerConfig& options_ = deps_.options;
  ControlStateStore& state_ = deps_.state;
  const base::Context& ctx_ = deps_.ctx;

  std::mutex mu_;
  // The activity is starting while a start runs and sharing while session_ is set.
  std::shared_ptr<RuntimeSession> session_;  // guarded by mu_
  std::shared_ptr<DoneSignal> startDone_;    // guarded by mu_
  base::CancelFunc lifecycleCancel_;         // guarded by mu_
  uint64_t operationID_ = 0;                 // guarded by mu_
};

}  // namespace tovrel::provider
