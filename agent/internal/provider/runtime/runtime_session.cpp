/*
 * Starts a sharing runtime and keeps it going until its gateway session ends. One entry point
 * installs and starts a local engine, the other uses a server that already runs; both then start a
 * worker process, build a runner around it and hand the parts to launch. A background task runs
 * the runner and, once that returns, cancels the context, stops the engine, stores the result and
 * raises Done, in this order. The task holds a plain pointer to the shared State, so it must be
 * joined before State is destroyed.
 */
#include "agent/internal/provider/runtime/runtime_session.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/task_guard.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/common/engine_environment.h"
#include "agent/internal/provider/engine/devices.h"
#include "agent/internal/provider/gateway/worker_process.h"
#include "agent/internal/provider/host/cpus.h"
#include "agent/internal/provider/host/hardware.h"
#include "agent/internal/provider/models/identity.h"

namespace tovrel::provider {

using base::Result;

namespace {
// Bounds for the texts that Engine() hands out; the ellipsis of a shortened note comes on top of
// its limit.
constexpr size_t kEngineNoteLimit = 600;
constexpr size_t kEngineDeviceLimit = 160;
}  // namespace

struct RuntimeSession::State {
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<Backend> backend;
  std::unique_ptr<Runner> runner;
  // Apart from ctx on purpose: ctx asks the runtime to stop, done says that it has stopped.
  base::Context done;
  base::CancelFunc raiseDone;
  mutable std::mutex errMu;
  base::Status runErr;  // guarded by errMu
  std::once_flag stopOnce;
  std::thread task;  // joined by the first Close or the destructor
  std::mutex joinMu;
  // An engine that exits while the runtime still runs (not stopped by it) fails the run.
  base::DoneCallback engineWatch;
};

// Takes over the engine and the runner, also when it fails: the caller has nothing left to stop. A
// null backend means that the engine is not managed here.
Result<std::shared_ptr<RuntimeSession>> RuntimeSession::launch(base::Context runtimeCtx,
                                                               base::CancelFunc cancel,
                                                               std::shared_ptr<Backend> backend,
                                                               std::unique_ptr<Runner> runner) {
  std::shared_ptr<RuntimeSession> session(new RuntimeSession());
  auto state = std::make_shared<State>();
  state->ctx = std::move(runtimeCtx);
  state->cancel = std::move(cancel);
  state->backend = std::move(backend);
  state->runner = std::move(runner);
  // Rooted in the background context, so that cancelling the caller's context does not raise Done
  // before the task has cleaned up.
  std::tie(state->done, state->raiseDone) = base::Context::withCancel(base::Context::background());
  session->state_ = state;
  if (state->backend) {
    // An engine that dies while it serves ends the runtime: every later request would fail. The
    // requests in flight are answered as failed before the gateway session closes.
    state->engineWatch = state->backend->done().onDone([s = state.get()] {
      if (s->ctx.done()) return;  // stopped on purpose, after the runtime ended
      s->runner->Fail(s->backend->exitedWhileServing());
    });
  }
  try {
    state->task = std::thread([s = state.get()] {
      base::Status result =
          base::catchAsError("gateway session failed", [s] { return s->runner->Run(s->ctx); });
      // Dropped before the engine is stopped below, so that this intended exit is not reported as
      // a failure of the run.
      s->engineWatch.reset();
      s->cancel();
      if (s->backend) (void)s->backend->Stop();
      {
        // Stored before Done is raised, so whoever waits for Done and then reads Err gets the
        // final result.
        std::lock_guard lock(s->errMu);
        s->runErr = std::move(result);
      }
      s->raiseDone();
    });
  } catch (const std::system_error& e) {
    // Never run: the runtime ends here, its engine stops and its executor closes with the runner.
    state->engineWatch.reset();
    state->cancel();
    if (state->backend) (void)state->backend->Stop();
    return base::fail(std::string("start the gateway session task: ") + e.what());
  }
  return session;
}

// A std::thread that is still joinable ends the process when destroyed, hence the join even if
// Close was not called. The task itself stops the engine on its way out.
RuntimeSession::~RuntimeSession() {
  if (!state_) return;
  state_->cancel();
  std::lock_guard lock(state_->joinMu);
  if (state_->task.joinable()) state_->task.join();
}

const base::Context& RuntimeSession::Done() const { return state_->done; }

// Until Done is raised this is the initial status, not a verdict on the run.
base::Status RuntimeSession::Err() const {
  std::lock_guard lock(state_->errMu);
  return state_->runErr;
}

// May be called repeatedly and from several threads: call_once holds later callers until the first
// has finished, and they all get the same result. It must not be called from the session task,
// which would then wait for its own end.
base::Status RuntimeSession::Close() {
  std::call_once(state_->stopOnce, [this] {
    state_->cancel();
    state_->done.wait();
    // The task has already called Stop by now, so Stop has to accept a second call.
    if (state_->backend) (void)state_->backend->Stop();
  });
  {
    std::lock_guard lock(state_->joinMu);
    if (state_->task.joinable()) state_->task.join();
  }
  return Err();
}

// All fields stay empty for a connected runtime, which has no backend. The note lists why earlier
// variants were passed over, and may also hold a remark about the one that runs.
RuntimeSession::EngineFacts RuntimeSession::Engine() const {
  EngineFacts facts;
  const auto& backend = state_->backend;
  if (!backend) return facts;
  facts.variant = backend->Variant;
  std::string note = base::join(backend->Skipped, "; ");
  facts.note = note.size() > kEngineNoteLimit ? base::truncateUTF8(note, kEngineNoteLimit) + "…" : note;
  facts.device = base::truncateUTF8(backend->Device.Name, kEngineDeviceLimit);
  return facts;
}

Runner& RuntimeSession::runner() const { return *state_->runner; }

// ---- assembly ----

namespace {

bool automaticVariant(const std::string& variant) { return variant.empty() || variant == "auto"; }

// A worker is this agent's own running image, never the file at its installed path: an upgrade
// may have replaced that file by another build since the agent started.
Result<std::string> workerExecutable(const std::string& given) {
  if (!given.empty()) return given;
  auto self = base::selfImage();
  if (!self) return base::failWrap("resolve provider executable", self.error());
  return *self;
}

// The engine's thread count, as "engine started" names it. Left to itself the engine takes one
// thread per physical core of the computer, also where the agent may run on only some of its CPUs
// (an affinity mask, a cgroup's CPU quota), and its threads then keep waiting for each other: there
// the engine's environment gets the count that fits (engineThreadCount). A count set in the
// agent's own environment reaches the engine unchanged; a blank one counts as not set.
std::string engineThreads(std::map<std::string, std::string>& environment) {
  // The preset is returned for the log only; the environment map is left as it is.
  if (auto preset = presetEngineThreads(base::currentEnvironment())) return *preset;
  const std::optional<int> count = engineThreadCount();
  if (!count) return "automatic";
  return environment[std::string(kEngineThreadsVariable)] = std::to_string(*count);
}

// The candidates that the compute choice allows, in candidate order.
std::vector<std::string> allowedByCompute(const std::vector<std::string>& candidates,
                                          std::string_view compute) {
  const std::vector<std::string> allowed = ComputeCandidates(compute);
  std::vector<std::string> kept;
  for (const std::string& candidate : candidates) {
    if (std::find(allowed.begin(), allowed.end(), candidate) != allowed.end()) kept.push_back(candidate);
  }
  return kept;
}

// The gateway session's settings that both kinds of runtime take from their options alike; no
// HTTP client of its own.
template <class Options>
RunnerConfig runnerConfig(const Options& options, std::shared_ptr<ExecutionEnvironment> executor) {
  // ModelID, BackendModel, RuntimeVersion and the digests are not set here: the two kinds of
  // runtime get them from different places and fill them in afterwards.
  RunnerConfig config;
  config.GatewayURL = options.GatewayURL;
  config.ProviderToken = options.ProviderToken;
  config.NodeID = options.NodeID;
  config.DeviceName = options.DeviceName;
  config.RunnerVersion = options.RunnerVersion;
  config.PersonalAlias = options.PersonalAlias;
  config.DisplayName = options.DisplayName;
  config.Capabilities = options.Capabilities;
  config.ContextSize = options.ContextSize;
  config.MaxConcurrency = options.MaxConcurrency;
  config.Logger = options.Logger;
  config.Executor = std::move(executor);
  config.Timing = options.GatewayTiming;
  config.ExtraCAFile = options.GatewayCAFile;
  return config;
}

}  // namespace

// Keeps the candidates' order and spelling. For candidates "vulkan" and "cpu" and a manifest whose
// only build for this host is "CPU", the result is "cpu"; os and architecture must match exactly.
std::vector<std::string> availableBackendVariants(const BackendManifest& manifest,
                                                  const HardwareInfo& hardware,
                                                  const std::vector<std::string>& candidates) {
  std::vector<std::string> kept;
  for (const std::string& candidate : candidates) {
    const bool listed =
        std::any_of(manifest.Builds.begin(), manifest.Builds.end(), [&](const BackendManifestBuild& b) {
          return b.OS == hardware.OS && b.Arch == hardware.Arch && base::equalFoldASCII(b.Variant, candidate);
        });
    if (listed) kept.push_back(candidate);
  }
  return kept;
}

// Tries the variants in order and returns the first engine that starts. A problem of one variant
// becomes a note and the loop goes on; a problem that another variant would not cure, such as an
// unreadable model file, ends the start at once.
Result<ManagedBackendStart> startManagedRuntimeBackend(const base::Context& ctx,
                                                       const RuntimeOptions& options) {
  auto absolute = base::absolutePath(options.ModelPath);
  if (!absolute) return base::failWrap("resolve model path", absolute.error());
  const std::string& modelPath = *absolute;

  BackendInstallOptions install;
  install.EmbeddedManifest =
      options.ManifestDocument.empty() ? EmbeddedBackendManifest() : options.ManifestDocument;
  install.Variant = options.BackendVariant;
  install.StateDirectory = options.StateDirectory;
  install.HTTPClient = options.EngineHTTPClient;
  install.Progress = options.OnEngineDownload;
  install.Logger = options.Logger;
  const BackendManifest manifest = TOVREL_TRY(readBackendManifest(install));

  const HardwareInfo hardware = options.Hardware ? *options.Hardware : DetectHardware();
  install.Hardware = hardware;

  std::vector<std::string> variants = BackendVariantCandidates(hardware, options.BackendVariant);
  const bool automatic = automaticVariant(options.BackendVariant);
  // The compute choice narrows only an automatic selection. A variant named in the options skips
  // this filter and the manifest filter below, and goes straight to the install step.
  if (automatic && !options.Compute.empty()) variants = allowedByCompute(variants, options.Compute);
  if (variants.empty()) return base::fail(engineDeviceUnseen(options.Compute));
  if (automatic) {
    variants = availableBackendVariants(manifest, hardware, variants);
    if (variants.empty()) {
      return base::fail("backend manifest has no compatible " + hardware.OS + "/" + hardware.Arch +
                        " build for compute choice " + base::quote(options.Compute));
    }
  }

  std::vector<std::string> notes;
  auto note = [&notes](const std::string& variant, const std::string& text) {
    notes.push_back(variant + ": " + text);
  };
  for (const std::string& variant : variants) {
    // Checked in each round, because a step that failed through cancellation would otherwise be
    // noted as the variant's fault and the next one tried.
    if (auto ended = ctx.err()) return base::fail(*ended);

    install.Variant = variant;
    auto installed = ensureBackendInstalled(ctx, install, manifest);
    if (!installed) {
      // Returned unchanged instead of becoming a note, so that the caller can still recognise the
      // error by its kind.
      if (isAgentError(installed.error(), ErrEngineRuntimeMissing())) return base::fail(installed.error());
      note(variant, installed.error().text());
      continue;
    }
    if (auto probed = ProbeBackend(ctx, *installed); !probed) {
      note(variant, probed.error().text());
      continue;
    }

    EngineDevice device;
    std::vector<EngineDevice> devices;
    // Builds for "cpu" and "metal" have no device to choose: device and devices stay empty, and
    // only a device set in the options reaches the engine.
    if (installed->Accelerator != "cpu" && installed->Accelerator != "metal") {
      devices = ListEngineDevices(ctx, *installed);
      saveEngineDevices(options.StateDirectory, devices);
      // A remark, not a reason to skip: the variant may still start, and the text then shows up in
      // the note of Engine().
      if (std::string unseen = unseenCardNote(devices, options.Compute, hardware); !unseen.empty()) {
        note(variant, unseen);
      }
      auto resolved = ResolveEngineDevice(devices, options.Compute, hardware);
      if (!resolved) {
        note(variant, resolved.error().text());
        continue;
      }
      device = *resolved;
    }

    // Inside the loop because the identity is asked for with the version of the build at hand. A
    // failure returns from the function, as the model file is the same for each variant.
    const CanonicalModelIdentity identity = TOVREL_TRY(
        CachedCanonicalModelIdentity(modelPath, installed->RuntimeVersion, options.StateDirectory));
    // Compared before the engine starts, so a file that no longer matches its listing is not
    // loaded. Without an expected digest any file is accepted.
    if (!options.ExpectedArtifactSHA256.empty() &&
        !base::equalFoldASCII(options.ExpectedArtifactSHA256, identity.ArtifactSHA256)) {
      return base::fail(makeAgentError(ErrListedModelChanged()));
    }

    if (options.OnLoading) options.OnLoading();

    std::map<std::string, std::string> environment =
        managedBackendEnvironment(hardware, *installed, device, devices);
    // May add the thread count to the map, so it has to run before the map is moved into the start
    // options.
    const std::string threads = engineThreads(environment);
    if (auto policy = environment.find("GGML_VK_DISABLE_HOST_VISIBLE_VIDMEM");
        policy != environment.end() && policy->second == "1" && options.Logger) {
      options.Logger->info("managed backend memory policy",
                           {{"device", device.Name}, {"host_visible_vram", "disabled"}});
    }

    ManagedBackendOptions start;
    start.LlamaServer = installed->ExecutablePath;
    start.ExecutableSHA256 = installed->ExecutableSHA256;
    start.ModelPath = modelPath;
    start.Alias = identity.ModelID;
    start.ContextSize = static_cast<int>(options.ContextSize);
    start.Parallel = static_cast<int>(options.MaxConcurrency);
    start.GPULayers = options.GPULayers;
    // Zero layers is a real setting, so a separate flag tells it from the -1 that leaves the
    // choice to the engine.
    start.GPULayersSet = options.GPULayers >= 0;
    start.Device = firstNonEmptyString(options.Device, device.ID);
    start.BatchSize = options.BatchSize;
    start.UBatchSize = options.UBatchSize;
    start.DisableMMap = options.DisableMMap;
    start.LaunchArguments = installed->LaunchArguments;
    start.Environment = std::move(environment);
    start.Logger = options.Logger;
    auto backend = StartManagedBackend(ctx, start);
    if (!backend) {
      note(variant, backend.error().text());
      continue;
    }

    (*backend)->Variant = firstNonEmptyString(installed->Variant, variant);
    (*backend)->Skipped = notes;
    (*backend)->Device = device;
    (*backend)->Devices = devices;
    if (options.Logger) {
      options.Logger->info("engine started",
                           {{"engine", (*backend)->Variant},
                            {"version", installed->RuntimeVersion},
                            {"device", firstNonEmptyString(device.Name, start.Device, "automatic")},
                            {"pid", (*backend)->pid()},
                            {"threads", threads}});
    }
    return ManagedBackendStart{std::move(*backend), std::move(*installed), identity.ModelID,
                               identity.ArtifactSHA256};
  }
  // Reached when each variant was skipped; the text joins one "variant: reason" entry after
  // another, so the first choice's failure is not hidden by the last one's.
  return base::fail("no compatible backend could start: " + base::join(notes, "; "));
}

// Brings up engine, worker and runner in this order, since each needs the one before. Until launch
// takes over, each failure has to cancel the context and stop by hand what already runs.
Result<std::shared_ptr<RuntimeSession>> StartRuntime(const base::Context& ctx, RuntimeOptions options) {
  if (base::trimSpace(options.ModelPath).empty()) return base::fail("managed model path is required");
  // Negative values are replaced as well as zero; the same holds for the context size.
  if (options.MaxConcurrency < 1) options.MaxConcurrency = 1;
  if (options.ContextSize < 1) options.ContextSize = kDefaultRuntimeContextSize;
  if (options.BackendVariant.empty()) options.BackendVariant = "auto";
  if (!options.Logger) options.Logger = base::Logger::standardError();

  // A child of the caller's context, so cancelling that one ends the runtime too, even long after
  // this function has returned.
  auto [runtimeCtx, cancel] = base::Context::withCancel(ctx);
  auto started = startManagedRuntimeBackend(runtimeCtx, options);
  if (!started) {
    cancel();
    return base::fail(started.error());
  }
  std::shared_ptr<Backend> backend = started->backend;
  backend->TreeSHA256 = started->installed.TreeSHA256;
  const std::string& canonicalID = started->modelID;
  // The public identifier is used only when the model is not shared under a personal alias. With
  // both set, the gateway gets the canonical id. The engine was started under the canonical id in
  // either case, so the worker and BackendModel keep using that.
  const std::string modelID =
      !options.PublicModelID.empty() && options.PersonalAlias.empty() ? options.PublicModelID : canonicalID;

  auto executable = workerExecutable(options.WorkerExecutable);
  if (!executable) {
    cancel();
    (void)backend->Stop();
    return base::fail(executable.error());
  }
  // Needs the address and key of the running engine, which is why the worker cannot start earlier.
  auto worker = startManagedWorkerProcess(runtimeCtx, *executable, backend->BaseURL, backend->APIKey,
                                          canonicalID, options.Capabilities);
  if (!worker) {
    cancel();
    (void)backend->Stop();
    return base::fail(worker.error());
  }

  RunnerConfig config = runnerConfig(options, *worker);
  config.ModelID = modelID;
  config.ArtifactSHA256 = started->artifactSHA256;
  config.BackendModel = canonicalID;
  config.RuntimeVersion = started->installed.RuntimeVersion;
  config.BackendSHA256 = started->installed.ExecutableSHA256;
  config.BackendTreeSHA256 = started->installed.TreeSHA256;
  auto runner = NewRunner(std::move(config));
  if (!runner) {
    cancel();
    (void)(*worker)->Close();
    (void)backend->Stop();
    return base::fail(runner.error());
  }
  return RuntimeSession::launch(runtimeCtx, cancel, std::move(backend), std::move(*runner));
}

// Starts no engine and stops none: the server at BackendURL goes on running after the session
// ends. No digests are set either, because no model file or engine build is read here.
Result<std::shared_ptr<RuntimeSession>> StartConnectedRuntime(const base::Context& ctx,
                                                              ConnectedRuntimeOptions options) {
  if (options.MaxConcurrency < 1) options.MaxConcurrency = 1;
  if (options.ContextSize < 1) options.ContextSize = kDefaultRuntimeContextSize;
  if (!options.Logger) options.Logger = base::Logger::standardError();
  // The probe is the caller's job; this refuses before a context or a process exists, so nothing
  // needs undoing.
  if (!options.CompatibilityVerified)
    return base::fail("connected runtime requires a successful compatibility probe");

  auto [runtimeCtx, cancel] = base::Context::withCancel(ctx);
  auto executable = workerExecutable(options.WorkerExecutable);
  if (!executable) {
    cancel();
    return base::fail(executable.error());
  }
  auto worker =
      startConnectedWorkerProcess(runtimeCtx, *executable, options.BackendURL, options.BackendAPIKey,
                                  options.BackendModel, options.Capabilities, true);
  if (!worker) {
    cancel();
    return base::fail(worker.error());
  }

  RunnerConfig config = runnerConfig(options, *worker);
  config.ModelID = options.ModelID;
  config.BackendModel = options.BackendModel;
  // Taken from the options, as there is no installed build to tell the version.
  config.RuntimeVersion = options.RuntimeVersion;
  auto runner = NewRunner(std::move(config));
  if (!runner) {
    (void)(*worker)->Close();
    cancel();
    return base::fail(runner.error());
  }
  // With a null backend, launch sets up no watch on the engine's exit, and Close only ends the
  // session and its task.
  return RuntimeSession::launch(runtimeCtx, cancel, nullptr, std::move(*runner));
}

}  // namespace tovrel::provider
