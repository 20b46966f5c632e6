/*
 * Carries sharing from a start request to its end. StartAsync claims the activity and hands a
 * PendingStart to a background task, where runStart finds or downloads a model file, or
 * startConnected probes an endpoint. Both paths obtain a RuntimeSession, let installSession record
 * it and leave it to a watcher task, which copies the runner's status into the snapshot until
 * finishSession publishes the end. operationID_ ties the steps together: a start and a Stop raise
 * it under mu_, so work with an older number can tell that it was overtaken. Stop waits for the
 * start's DoneSignal, so a path that leaves a start must raise it.
 */
#include "agent/internal/provider/control/sharing_lifecycle.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/scope_guard.h"
#include "agent/internal/base/task_guard.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/control/progress_throttle.h"
#include "agent/internal/provider/control/sharing_changes.h"
#include "agent/internal/provider/gateway/runner_errors.h"
#include "agent/internal/provider/models/identity.h"
#include "agent/internal/provider/models/library.h"
#include "agent/internal/provider/models/model_view.h"
#include "agent/internal/provider/worker/connected_probes.h"

namespace tovrel::provider {

using base::Error;
using base::fail;
using base::Status;

namespace {

// Sent to the gateway as the device name when the saved link has no NodeName.
constexpr std::string_view kDefaultDeviceName = "desktop-provider";

// Null for no service and also for two or more, since sharing works with exactly one. The pointer
// leads into config, so it lasts no longer than that object.
const ServiceConfig* onlyService(const NodeConfig& config) {
  return config.Services.size() == 1 ? &config.Services.front() : nullptr;
}

}  // namespace

// ---- start ----

Status SharingLifecycle::StartAsync() {
  // Three outcomes: an error, an empty optional when a start or a session already holds the
  // activity, or a start that now owns it.
  auto begun = beginStart();
  if (!begun) return fail(begun.error());
  if (!*begun) return {};
  PendingStart start = std::move(**begun);

  // Points into start.config, so it is used only before start is moved into the shared pointer
  // below.
  const ServiceConfig* service = onlyService(start.config);
  // Published on the caller's thread before the task exists, so that "locating_model" comes ahead
  // of whatever phase the task reports.
  state_.Apply([&](ControlSnapshot& s) { applyPreparing(s, ::getpid(), service); });
  // beginStart has already set the activity to starting, so this refusal has to be undone through
  // failStart, which returns it to idle and shows the error in the snapshot.
  if (service == nullptr || !service->Enabled) {
    Error err = makeAgentError(ErrModelNotSelected());
    failStart(start.operationID, start.cancel, err);
    // No task exists to raise the signal, and startDone_ still holds it: without this line the
    // next Stop would wait forever.
    start.done->raise();
    return fail(err);
  }
  // Shared, because both the task and the branch for a failed spawn need the same start.
  const auto pending = std::make_shared<const PendingStart>(std::move(start));
  auto spawned = deps_.tasks.spawn("sharing start", [this, pending] {
    // A stop waits for the start's end, however the start ends.
    const base::ScopeGuard raise([&done = *pending->done] { done.raise(); });
    // A false result means that runStart threw. That can happen after installSession, hence
    // abandonStart, which closes a recorded session, rather than failStart. The scope guard above
    // is destroyed last, so the done signal is raised after this clean-up too.
    if (!base::runGuarded(options_.Logger, "background task failed", "sharing start",
                          [&] { runStart(*pending); })) {
      abandonStart(pending->operationID, pending->cancel, Error("the sharing start failed unexpectedly"));
    }
  });
  // The task body never ran, and its scope guard with it, so the failure and the done signal are
  // handled here.
  if (!spawned) {
    failStart(pending->operationID, pending->cancel, spawned.error());
    pending->done->raise();
    return spawned;
  }
  return {};
}

// The checks come before the first change: a start refused here leaves the activity, the operation
// number and the snapshot as they were. Held under the operation lock, so no Stop runs between the
// look at the activity and the claim on it.
base::Result<std::optional<PendingStart>> SharingLifecycle::beginStart() {
  std::lock_guard op(deps_.operationLock);
  if (ctx_.done()) return fail(ctx_.errOrCanceled());
  const Activity now = deps_.activity.get();
  // A running engine test is an error for the person to resolve, while starting or sharing already
  // is what was asked for and gives an empty success.
  if (now == Activity::kTesting) return fail("Finish or stop the engine test before sharing.");
  if (now != Activity::kIdle) return std::optional<PendingStart>();
  PendingStart start;
  start.credential = deps_.credential();
  if (!start.credential.complete()) {
    // An incomplete link may still hold a token, which is wiped before the copy is dropped.
    base::secureZero(start.credential.Token);
    return fail(makeAgentError(ErrNotPaired()));
  }
  // Read under the same operation lock as the credential. Settings and pairing take that lock too,
  // so the two copies belong to the same moment.
  start.config = deps_.config();

  // The number, the cancel function and the done signal change in one step under mu_, so that a
  // Stop takes hold of one start's set and not a mixture.
  std::lock_guard lock(mu_);
  deps_.activity.set(Activity::kStarting);
  // With the counter at 4 this start becomes 5. A Stop makes it 6, and from then on the
  // comparisons of 5 with operationID_ fail.
  start.operationID = ++operationID_;
  // A child of the controller's context: the start ends by its own cancel function or when the
  // controller closes.
  std::tie(start.ctx, start.cancel) = base::Context::withCancel(ctx_);
  lifecycleCancel_ = start.cancel;
  start.done = std::make_shared<DoneSignal>();
  startDone_ = start.done;
  return std::optional<PendingStart>(std::move(start));
}

// Runs on the background task. front() relies on StartAsync, which goes on only with exactly one
// enabled service. A failure is reported through failStart and not returned, since the caller left
// long ago.
void SharingLifecycle::runStart(const PendingStart& start) {
  const ServiceConfig& service = start.config.Services.front();
  if (service.Source.Type == kSourceConnectedEndpoint) {
    startConnected(start.operationID, start.cancel, start.ctx, start.credential, service);
    return;
  }
  const uint64_t op = start.operationID;
  const bool networkFree = service.ShareMode == kShareModeNetworkFree;
  // Empty when the key is not in the catalog. That decides between a search for a local file by
  // key and a verified or downloaded catalog file.
  const std::optional<CatalogModelSpec> listed = catalogModel(deps_.catalog, service.Source.ModelKey);
  // Sharing with the network needs a catalog entry, so an unlisted key is refused before the disk
  // is searched. The later use of listed->Key for PublicModelID depends on this check.
  if (networkFree && !listed)
    return failStart(op, start.cancel, makeAgentError(ErrNetworkRequiresListedModel()));

  std::string path;
  std::string displayName;
  if (!listed) {
    auto found = findModel(service.Source.ModelKey);
    if (!found) return failStart(op, start.cancel, found.error());
    path = std::move(*found);
    displayName = modelDisplayName(path);
  } else {
    auto file = listedModelFile(start.ctx, op, service, *listed);
    if (!file) return failStart(op, start.cancel, file.error());
    path = std::move(*file);
    displayName = listed->DisplayName;
  }

  // Starts from the configured template; fields not set below, such as the runner version, keep
  // the template's values.
  RuntimeOptions options = options_.Runtime;
  options.GatewayURL = start.credential.Gateway;
  options.ProviderToken = start.credential.Token;
  options.NodeID = start.credential.NodeID;
  options.DeviceName = firstNonEmptyString(start.credential.NodeName, kDefaultDeviceName);
  options.ModelPath = path;
  options.DisplayName = displayName;
  options.Capabilities = {"chat", "streaming"};
  options.Compute = start.config.Compute;
  options.StateDirectory = options_.StateDirectory;
  options.ContextSize = service.ContextSize;
  options.MaxConcurrency = service.MaxConcurrency;
  // The first non-empty of the service's slug, the catalog's and one suggested by the display
  // name. An unlisted file named "___" ends up as "my/local". A network-free service gets no
  // personal alias but a public model ID.
  options.PersonalAlias =
      networkFree ? ""
                  : "my/" + firstNonEmptyString(service.PersonalSlug, listed ? listed->PersonalSlug : "",
                                                suggestedPersonalSlug(displayName));
  options.PublicModelID = networkFree ? listed->Key : "";
  // A digest to expect exists only for a listed model; for a local file the field stays empty.
  options.ExpectedArtifactSHA256 = listed ? listed->Artifact.SHA256 : "";
  // Held by shared pointer, so that copies of the callback below go on counting with the same
  // throttle.
  auto engineThrottle = std::make_shared<ProgressThrottle>();
  // The service is captured by value because the callback leaves this function with the options
  // and may be called after start is gone.
  options.OnEngineDownload = [this, op, service, engineThrottle](int64_t done, int64_t total) {
    if (engineThrottle->pass(done, total)) setRuntimePhase(op, kRuntimePreparingEngine, done, total, service);
  };
  options.OnLoading = [this, op, service] { setRuntimePhase(op, kRuntimeLoading, 0, 0, service); };
  setRuntimePhase(op, kRuntimePreparingEngine, 0, 0, service);

  // The hook, when set, replaces the real runtime start; the tests use it.
  auto started = options_.Hooks.startRuntime ? options_.Hooks.startRuntime(start.ctx, std::move(options))
                                             : StartRuntime(start.ctx, std::move(options));
  if (!started) return failStart(op, start.cancel, started.error());
  const std::shared_ptr<RuntimeSession> session = std::move(*started);
  // On false, installSession has already closed the session and failed the start.
  if (!installSession(op, start.cancel, start.ctx, session)) return;

  const SystemTime startedAt = options_.Now();
  const RuntimeSession::EngineFacts engine = session->Engine();
  // Both changes go into one Apply, so that no snapshot shows a running agent beside a runtime
  // that is still loading.
  state_.Apply([&](ControlSnapshot& s) {
    applyRunning(s, startedAt, ::getpid());
    applyServing(s, service.ID, service.Source.ModelKey, engine.variant, engine.note, engine.device);
  });
  deps_.refreshHost();
  if (!engine.note.empty()) {
    options_.Logger->warn("a faster build of the engine did not start",
                          {{"engine", engine.variant}, {"why", engine.note}});
  }
  // Copies what the runner has reported so far; later changes are the watcher's work.
  syncRunnerStatus(session, session->runner().Snapshot());
  watchInstalledSession(op, start.cancel, session, service);
}

// The point where a start turns into a session. The test and the record happen under one hold of
// mu_, so a Stop either finds the session here or has raised the number before and makes this call
// turn it away.
bool SharingLifecycle::installSession(uint64_t op, const base::CancelFunc& cancel, const base::Context& ctx,
                                      const std::shared_ptr<RuntimeSession>& session) {
  {
    std::lock_guard lock(mu_);
    // Both conditions are needed: a Stop raises the number, while a closing controller first ends
    // the context and leaves the number unchanged for a moment.
    if (op == operationID_ && !ctx.done()) {
      session_ = session;
      deps_.activity.set(Activity::kSharing);
      return true;
    }
  }
  (void)session->Close();
  // After a Stop the number differs and failStart publishes nothing. If only the context ended,
  // the canceled error makes it publish "stopped" and not a failure.
  failStart(op, cancel, Error::canceled());
  return false;
}

base::Result<std::string> SharingLifecycle::findModel(std::string_view modelKey) const {
  const std::vector<LocalModel> files =
      TOVREL_TRY(DiscoverGGUF(modelRootsWithDownloads(options_.ModelRoots, options_.StateDirectory)));
  // Keys are computed from the paths found on disk now, so a file that was moved or deleted since
  // it was chosen no longer matches.
  for (const auto& file : files) {
    if (localModelKey(file.Path) == modelKey) return file.Path;
  }
  return fail(makeAgentError(ErrModelNotFound()));
}

// Looks for a matching file on disk first and downloads only when none has the catalog's digest.
// Whether found or downloaded, the path goes back to runStart, which passes the same digest on to
// the runtime.
base::Result<std::string> SharingLifecycle::listedModelFile(const base::Context& ctx, uint64_t op,
                                                            const ServiceConfig& service,
                                                            const CatalogModelSpec& model) {
  const std::vector<LocalModel> files =
      TOVREL_TRY(DiscoverGGUF(modelRootsWithDownloads(options_.ModelRoots, options_.StateDirectory)));
  const CatalogModelArtifact& artifact = model.Artifact;
  for (const auto& file : files) {
    // Size and name are cheap to compare and spare hashing unrelated files. Letter case is
    // ignored: a 16-byte "tiny-TEST.GGUF" is a candidate for the 16-byte artifact
    // "Tiny-Test.gguf".
    if (file.SizeBytes != artifact.SizeBytes ||
        !base::equalFoldASCII(base::baseName(file.Path), artifact.Filename)) {
      continue;
    }
    setRuntimePhase(op, kRuntimeVerifying, 0, 0, service);
    auto digest = CachedArtifactSHA256(ctx, file.Path, options_.StateDirectory);
    // Looked at before the digest: a hash cut short by a stop would otherwise count as a mismatch,
    // and the loop would run on into a download. A digest that fails for another reason just rules
    // the file out.
    if (ctx.done()) return fail(ctx.errOrCanceled());
    if (digest && base::equalFoldASCII(*digest, artifact.SHA256)) return file.Path;
  }

  auto throttle = std::make_shared<ProgressThrottle>();
  const ModelDownloadProgress progress = [this, op, &service, throttle](int64_t done, int64_t total,
                                                                        bool verifying) {
    // The verifying flag goes to the throttle too, so that the switch from downloading to
    // verifying shows at once and does not wait out the interval.
    if (!throttle->pass(done, total, verifying)) return;
    setRuntimePhase(op, verifying ? kRuntimeVerifying : kRuntimeDownloading, done, total, service);
  };
  std::string path =
      TOVREL_TRY(downloadCatalogModel(ctx, options_.HTTPClient, modelsDirectory(options_.StateDirectory),
                                      progress, artifact, options_.ModelDownload));
  // The file is complete at this point, so a failure to store its digest is only logged; the price
  // is hashing the file again at a later start.
  if (auto remembered = RememberArtifactSHA256(path, artifact.SHA256, options_.StateDirectory); !remembered) {
    options_.Logger->warn("remember model hash", {{"error", remembered.error().text()}});
  }
  return path;
}

// The counterpart of runStart for an endpoint that already serves a model: no file and no engine,
// but a probe whose answer supplies the capabilities and the model name for the runtime.
void SharingLifecycle::startConnected(uint64_t op, const base::CancelFunc& cancel, const base::Context& ctx,
                                      const NodeCredential& credential, const ServiceConfig& service) {
  const ServiceSource& source = service.Source;
  // Unlike runStart there is no fallback for the slug, which forms the alias, and the probe needs
  // a model to ask for.
  if (service.PersonalSlug.empty() || source.BackendModel.empty()) {
    return failStart(op, cancel, makeAgentError(ErrConnectorModelRequired()));
  }
  auto key = credentialValue(options_.CredentialStore.get(), ctx, source.CredentialRef);
  if (!key) return failStart(op, cancel, key.error());

  // A child of ctx, so the probe ends at its own limit or with the start, whichever comes first.
  // Only the probe is limited; the runtime gets ctx itself.
  auto [probeCtx, probeCancel] = base::Context::withTimeout(ctx, options_.Sharing.ConnectedProbeLimit);
  auto probe = ProbeConnectedEndpoint(probeCtx, source.BaseURL, *key, source.BackendModel);
  probeCancel();
  if (!probe) {
    // The key is wiped on this exit; on the way to a runtime it is moved into the options.
    base::secureZero(*key);
    return failStart(op, cancel, probe.error());
  }

  ConnectedRuntimeOptions options;
  options.GatewayURL = credential.Gateway;
  options.ProviderToken = credential.Token;
  options.NodeID = credential.NodeID;
  options.DeviceName = firstNonEmptyString(credential.NodeName, kDefaultDeviceName);
  options.RunnerVersion = options_.Runtime.RunnerVersion;
  options.ModelID = connectorLocalOfferKey(probe->Capabilities, service);
  options.PersonalAlias = "my/" + service.PersonalSlug;
  options.DisplayName = source.BackendModel;
  options.BackendURL = source.BaseURL;
  options.BackendAPIKey = std::move(*key);
  // The name the probe returned is used here and in the snapshot, while DisplayName keeps the
  // configured one.
  options.BackendModel = probe->BackendModel;
  options.RuntimeVersion = "connector";
  options.Capabilities = probe->Capabilities;
  options.ContextSize = service.ContextSize;
  options.MaxConcurrency = service.MaxConcurrency;
  options.Logger = options_.Logger;
  // Reached only after the probe succeeded.
  options.CompatibilityVerified = true;
  // Not settings of the product: the template's test substitutions carry over.
  options.WorkerExecutable = options_.Runtime.WorkerExecutable;
  options.GatewayTiming = options_.Runtime.GatewayTiming;
  options.GatewayCAFile = options_.Runtime.GatewayCAFile;

  state_.Apply(
      [&](ControlSnapshot& s) { applyRuntime(s, kRuntimeLoading, service.ID, probe->BackendModel); });

  auto started = options_.Hooks.startConnectedRuntime
                     ? options_.Hooks.startConnectedRuntime(ctx, std::move(options))
                     : StartConnectedRuntime(ctx, std::move(options));
  if (!started) return failStart(op, cancel, started.error());
  const std::shared_ptr<RuntimeSession> session = std::move(*started);
  if (!installSession(op, cancel, ctx, session)) return;

  const SystemTime startedAt = options_.Now();
  state_.Apply([&](ControlSnapshot& s) {
    applyRunning(s, startedAt, ::getpid());
    // The engine runs behind the endpoint, so there are no engine facts to show.
    applyServing(s, service.ID, probe->BackendModel, "", "", "");
  });
  syncRunnerStatus(session, session->runner().Snapshot());
  watchInstalledSession(op, cancel, session, service);
}

// Progress callbacks can arrive late, so a report counts only while its own start is under way.
void SharingLifecycle::setRuntimePhase(uint64_t op, std::string_view phase, int64_t done, int64_t total,
                                       const ServiceConfig& service) {
  {
    std::lock_guard lock(mu_);
    // The number drops reports of a start that was stopped or replaced; the activity drops those
    // of the same start once its session is installed, which would otherwise pull "serving" back
    // to an earlier phase.
    if (op != operationID_ || deps_.activity.get() != Activity::kStarting) return;
  }
  state_.Apply([&](ControlSnapshot& s) {
    applyRuntimeProgress(s, phase, service.ID, service.Source.ModelKey, done, total);
  });
}

// ---- the running session ----

void SharingLifecycle::watchInstalledSession(uint64_t op, const base::CancelFunc& cancel,
                                             const std::shared_ptr<RuntimeSession>& session,
                                             const ServiceConfig& service) {
  // The task holds its own copies of the session pointer and the service, since the start's data
  // ends with the start.
  auto watching =
      deps_.tasks.spawn("session watcher", [this, session, service] { watchSession(session, service); });
  // Unwatched, the session's end would go unseen: it is closed and the start fails.
  if (!watching) abandonStart(op, cancel, watching.error());
}

// Runs until the controller's context or the session ends. Each round looks at the context, then
// the session's end, then a status change, and waits only when none of them is pending.
void SharingLifecycle::watchSession(std::shared_ptr<RuntimeSession> session, ServiceConfig service) {
  const base::ChangeSignal& changed = session->runner().StatusChanged();
  for (;;) {
    // The controller is closing: its Stop closes the session and publishes the end, so nothing is
    // written here.
    if (ctx_.done()) return;
    // The final status is copied before finishSession clears session_, because syncRunnerStatus
    // ignores a session that is no longer recorded.
    if (session->Done().done()) {
      syncRunnerStatus(session, session->runner().Snapshot());
      finishSession(session, session->Err(), service);
      return;
    }
    // The signal is taken before the status is read. A change that comes in between raises it
    // again and costs one more round, whereas the other order could lose it.
    if (changed.tryTake()) {
      syncRunnerStatus(session, session->runner().Snapshot());
      continue;
    }
    // Waits without a timeout for one of the three to become readable. The results are not
    // examined, since the checks at the top of the loop find the cause.
    pollfd fds[3] = {{ctx_.fd(), POLLIN, 0}, {session->Done().fd(), POLLIN, 0}, {changed.fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
      // Without a working poll the watcher falls back to a short sleep between looks.
      ctx_.waitFor(std::chrono::milliseconds(100));
    }
  }
}

void SharingLifecycle::syncRunnerStatus(const std::shared_ptr<RuntimeSession>& session,
                                        const RunnerStatus& status) {
  const SystemTime now = options_.Now();
  // Applied under mu_: a stop that took the session away drops its late counters and errors.
  std::lock_guard lock(mu_);
  // session_ is null after a stop and another pointer after a later start; in both cases this
  // status is out of date.
  if (session_ != session) return;
  state_.Apply([&](ControlSnapshot& s) { applyRunnerStatus(s, status, now); });
}

void SharingLifecycle::finishSession(const std::shared_ptr<RuntimeSession>& session, const Status& result,
                                     const ServiceConfig& service) {
  {
    std::lock_guard lock(mu_);
    // Stop and the watcher can both see the session end. Whichever clears session_ first under mu_
    // settles it, and a watcher that comes second leaves the snapshot alone.
    if (session_ != session) return;
    session_.reset();
    endActivityLocked();
    lifecycleCancel_ = {};
  }
  // Stop records "not desired" before it closes the session, so an end that it caused is published
  // as stopped and not as a failure.
  if (!state_.Snapshot().Agent.DesiredRunning) return setStopped();
  if (result) return setFailed("runtime_stopped", "provider runtime stopped unexpectedly", true, &service);
  const Error& err = result.error();
  // An agent error keeps its own code, then an update requirement is recognised, and the rest
  // becomes "runtime_failed". These ends are shown as retryable whatever the agent error itself
  // says, unlike in failStart.
  if (const AgentError* agent = findAgentError(err))
    return setFailed(agent->Code(), agent->Message(), true, &service);
  if (isRunnerUpdateRequired(err)) return setFailed("update_required", err.text(), true, &service);
  setFailed("runtime_failed", err.text(), true, &service);
}

void SharingLifecycle::failStart(uint64_t op, const base::CancelFunc& cancel, const Error& err) {
  // Done even for an overtaken start, so that work still bound to its context ends.
  if (cancel) cancel();
  // Fetched before mu_ is taken, which keeps the controller's function out from under the lock.
  const NodeConfig config = deps_.config();
  std::optional<ServiceConfig> service;
  {
    std::lock_guard lock(mu_);
    // A newer number means that a Stop or a later start owns the activity and the snapshot now.
    if (op != operationID_) return;
    endActivityLocked();
    session_.reset();  // none, or the one this start installed
    lifecycleCancel_ = {};
    if (const ServiceConfig* only = onlyService(config)) service = *only;
  }
  // A canceled start is not a problem to show: it ends as "stopped" without a last error.
  if (err.isContextEnd()) return setStopped();
  const AgentError* agent = findAgentError(err);
  // The code comes from an agent error even behind a prefix, but the message is the whole text:
  // "start engine: ..." stays in front of the listed_model_changed message. Without an agent error
  // the code is "runtime_start_failed" and not retryable.
  setFailed(agent ? agent->Code() : "runtime_start_failed", err.text(), agent ? agent->Retryable() : false,
            service ? &*service : nullptr);
}

void SharingLifecycle::abandonStart(uint64_t op, const base::CancelFunc& cancel, const Error& err) {
  std::shared_ptr<RuntimeSession> session;
  {
    std::lock_guard lock(mu_);
    // With another number, a Stop has already taken its own hold of the session and closes it.
    if (op == operationID_) session = session_;
  }
  // Closed while still recorded, so that no other start begins before this one has failed.
  if (session) (void)session->Close();
  failStart(op, cancel, err);
}

// ---- stop ----

Status SharingLifecycle::Stop(const std::function<void()>& alongside) {
  // Held to the end, so that no new start begins before this stop has published its result.
  // Inside, mu_ is taken only for short steps and released for the waits.
  std::lock_guard op(deps_.operationLock);
  std::shared_ptr<RuntimeSession> session;
  base::CancelFunc startCancel;
  std::shared_ptr<DoneSignal> startDone;
  {
    std::lock_guard lock(mu_);
    // Comes before the session is closed: finishSession reads this wish to tell a requested end
    // from a failure.
    setDesiredStoppedLocked();
    session = session_;
    startCancel = lifecycleCancel_;
    startDone = startDone_;
    // From here the start under way fails its number checks. A session not copied above can no
    // longer be installed, so the start closes it itself and the copy taken here is the one left
    // to close.
    ++operationID_;
    // A start under way no longer counts; a session does until it is closed.
    deps_.activity.change(Activity::kStarting, Activity::kIdle);
    lifecycleCancel_ = {};
  }
  if (session || startCancel) options_.Logger->info("sharing stopped", {{"why", "stop requested"}});
  // Comes before the wait below, which would otherwise last as long as the download or engine
  // start in progress.
  if (startCancel) startCancel();
  if (alongside) alongside();
  // mu_ must be free here: the start's task takes it in installSession and failStart on its way
  // out.
  if (startDone) startDone->wait();
  if (session) (void)session->Close();
  {
    std::lock_guard lock(mu_);
    session_.reset();
    // Changes the activity only if it still is sharing; the watcher may have returned it to idle
    // already.
    deps_.activity.change(Activity::kSharing, Activity::kIdle);
    startDone_.reset();
  }
  // Written last and without a condition, so that a stop after a failure also removes the error
  // shown.
  setStopped();
  return {};
}

// The caller holds mu_. An activity other than starting or sharing, such as an engine test, is
// left alone.
void SharingLifecycle::endActivityLocked() {
  if (!deps_.activity.change(Activity::kStarting, Activity::kIdle))
    deps_.activity.change(Activity::kSharing, Activity::kIdle);
}

// ---- snapshot changes ----

void SharingLifecycle::setFailed(const std::string& code, const std::string& message, bool retryable,
                                 const ServiceConfig* service) {
  options_.Logger->warn("sharing stopped with a problem", {{"code", code}, {"error", message}});
  const SystemTime now = options_.Now();
  state_.Apply([&](ControlSnapshot& s) { applyFailed(s, code, message, retryable, service, now); });
}

void SharingLifecycle::setDesiredStoppedLocked() {
  // Update reports whether the change was accepted. A refusal is only logged, because the stop has
  // to go on and close the session regardless.
  auto updated = state_.Update([](ControlSnapshot& s) -> Status {
    applyDesiredStopped(s);
    return {};
  });
  if (!updated) options_.Logger->warn("record stopping", {{"error", updated.error().text()}});
}

void SharingLifecycle::setStopped() {
  state_.Apply([](ControlSnapshot& s) { applyStopped(s); });
}

}  // namespace tovrel::provider
