// Sharing runtimes: one RuntimeSession serves one model to the gateway. A managed runtime is an
// engine process, a shielded worker in front of it and the gateway session (Runner); a connected
// runtime is a connected worker in front of the person's own loopback server and the Runner.
// StartRuntime and StartConnectedRuntime assemble them; startManagedRuntimeBackend chooses,
// installs and starts the engine build alone (the engine self-test uses it). RuntimeSession's
// methods are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/provider/common/host_types.h"
#include "agent/internal/provider/engine/engine_process.h"
#include "agent/internal/provider/engine/installer.h"
#include "agent/internal/provider/engine/manifest.h"
#include "agent/internal/provider/gateway/runner.h"
#include "agent/internal/provider/runtime/runtime_options.h"

namespace tovrel::provider {

// The context window of a runtime whose options give none.
inline constexpr int64_t kDefaultRuntimeContextSize = 8192;

// The settings of one connected-endpoint runtime.
struct ConnectedRuntimeOptions {
  // Passed to the gateway session unchanged.
  std::string GatewayURL;
  std::string ProviderToken;  // a secret: never logged
  std::string NodeID;
  std::string DeviceName;
  std::string RunnerVersion;
  std::string ModelID;
  std::string PersonalAlias;
  std::string DisplayName;
  // The endpoint: base URL, API key (may be empty; a secret) and the model name there.
  std::string BackendURL;
  std::string BackendAPIKey;
  std::string BackendModel;
  std::string RuntimeVersion;  // the controller passes "connector"
  std::vector<std::string> Capabilities;
  int64_t ContextSize = 0;     // 0: 8192
  int64_t MaxConcurrency = 0;  // 0: one
  std::shared_ptr<base::Logger> Logger;
  bool CompatibilityVerified = false;  // must be true: set after a successful probe

  // Not settings of the product; as in RuntimeOptions.
  std::string WorkerExecutable;
  RunnerTiming GatewayTiming;
  std::string GatewayCAFile;
};

// One running runtime. The session owns the runtime context, the engine (managed runtimes only)
// and, through the Runner, the worker proxy; it ends when the Runner's Run returns.
class RuntimeSession {
 public:
  // Starts the run task over the given parts: runs the Runner under runtimeCtx, then cancels
  // it, stops the engine (when there is one), records Run's result and raises Done. cancel ends
  // runtimeCtx. An engine that exits while the run goes on fails the run with its exit
  // (Runner::Fail: the requests in flight are answered as failed, then the session closes).
  // Used by the two starts, and by tests with parts of their own. Error: "start the gateway
  // session task: ..." when its thread cannot start (runtimeCtx is cancelled and the engine
  // stopped then).
  static base::Result<std::shared_ptr<RuntimeSession>> launch(base::Context runtimeCtx,
                                                              base::CancelFunc cancel,
                                                              std::shared_ptr<Backend> backend,
                                                              std::unique_ptr<Runner> runner);
  ~RuntimeSession();
  RuntimeSession(const RuntimeSession&) = delete;
  RuntimeSession& operator=(const RuntimeSession&) = delete;

  // Ends once the session has ended.
  const base::Context& Done() const;
  // How the run ended: nothing while it goes on or when it ended without an error.
  base::Status Err() const;
  // Stops the runtime once (concurrent callers wait for it), waits for the run task, and
  // returns Err.
  base::Status Close();
  // The engine build variant, the note of the builds passed over (joined by "; ", at most 600
  // bytes and then "…") and the engine device's name (at most 160 bytes); empty without an engine.
  struct EngineFacts {
    std::string variant;
    std::string note;
    std::string device;
  };
  EngineFacts Engine() const;
  // The gateway session, to follow its status.
  Runner& runner() const;

 private:
  RuntimeSession() = default;
  struct State;
  std::shared_ptr<State> state_;
};

// What startManagedRuntimeBackend started: the running engine (the caller stops it), the
// installed build, the canonical model id and the model file's SHA-256.
struct ManagedBackendStart {
  std::shared_ptr<Backend> backend;
  InstalledBackend installed;
  std::string modelID;
  std::string artifactSHA256;
};

// Assembles a managed runtime under a context derived from ctx. Errors: "managed model path is
// required", the engine start's, "resolve provider executable: ...", the worker start's, the
// Runner's. Nothing is left running on an error.
base::Result<std::shared_ptr<RuntimeSession>> StartRuntime(const base::Context& ctx, RuntimeOptions options);

// Assembles a connected runtime. Errors: "connected runtime requires a successful compatibility
// probe", "resolve provider executable: ...", the worker start's, the Runner's.
base::Result<std::shared_ptr<RuntimeSession>> StartConnectedRuntime(const base::Context& ctx,
                                                                    ConnectedRuntimeOptions options);

// Chooses the engine build (compute choice, manifest, then each fitting variant in order until
// one installs, probes, finds its device and starts). On success the engine runs and belongs to
// the caller. Errors include "no compatible backend could start: <notes>" and listed_model_changed.
base::Result<ManagedBackendStart> startManagedRuntimeBackend(const base::Context& ctx,
                                                             const RuntimeOptions& options);

// The candidates, in order, for which the manifest lists a build of the hardware's os and
// architecture (variant compared ignoring case).
std::vector<std::string> availableBackendVariants(const BackendManifest& manifest,
                                                  const HardwareInfo& hardware,
                                                  const std::vector<std::string>& candidates);

}  // namespace tovrel::provider
