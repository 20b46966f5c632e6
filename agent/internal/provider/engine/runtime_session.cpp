/*
 * Runs a Runner on its own thread and ties its end to that of the backend. When the run ends by
 * itself or through a cancel, the thread cancels the context, stops the backend, stores the result
 * and then raises Done. Close and the destructor both cancel and join, so the thread does not
 * outlive the session.
 */
#include "agent/internal/provider/engine/runtime_session.h"

#include <thread>

#include "agent/internal/base/text.h"

namespace tovrel::provider {

namespace {
constexpr size_t kEngineNoteLimit = 600;
constexpr size_t kEngineDeviceLimit = 160;
}  // namespace

struct RuntimeSession::State {
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<Backend> backend;
  std::unique_ptr<Runner> runner;
  base::Context done;
  base::CancelFunc raiseDone;
  mutable std::mutex errMu;
  base::Status runErr;  // guarded by errMu
  std::once_flag stopOnce;
  std::thread task;  // joined by the first Close or the destructor
  std::mutex joinMu;
};

std::shared_ptr<RuntimeSession> RuntimeSession::launch(base::Context runtimeCtx, base::CancelFunc cancel,
                                                       std::shared_ptr<Backend> backend,
                                                       std::unique_ptr<Runner> runner) {
  std::shared_ptr<RuntimeSession> session(new RuntimeSession());
  auto state = std::make_shared<State>();
  state->ctx = std::move(runtimeCtx);
  state->cancel = std::move(cancel);
  state->backend = std::move(backend);
  state->runner = std::move(runner);
  std::tie(state->done, state->raiseDone) = base::Context::withCancel(base::Context::background());
  session->state_ = state;
  // A raw pointer is enough, as the session holds the state and joins the thread before letting go
  // of it.
  state->task = std::thread([s = state.get()] {
    base::Status result = s->runner->Run(s->ctx);
    s->cancel();
    if (s->backend) (void)s->backend->Stop();
    {
      // Stored before raiseDone, so whoever waits for Done finds the final result in Err.
      std::lock_guard lock(s->errMu);
      s->runErr = std::move(result);
    }
    s->raiseDone();
  });
  return session;
}

RuntimeSession::~RuntimeSession() {
  if (!state_) return;
  state_->cancel();
  // Joining is needed even after the run has ended: destroying a std::thread that is still
  // joinable terminates the process.
  std::lock_guard lock(state_->joinMu);
  if (state_->task.joinable()) state_->task.join();
}

const base::Context& RuntimeSession::Done() const { return state_->done; }

// While the run is still going this gives the default status, which reads as success; wait for
// Done first.
base::Status RuntimeSession::Err() const {
  std::lock_guard lock(state_->errMu);
  return state_->runErr;
}

base::Status RuntimeSession::Close() {
  // Concurrent callers block here until the first has finished. Stop may already have been called
  // by the thread, so a backend has to bear a second call.
  std::call_once(state_->stopOnce, [this] {
    state_->cancel();
    state_->done.wait();
    if (state_->backend) (void)state_->backend->Stop();
  });
  {
    // Two threads must not join one std::thread, so the check and the join share a lock.
    std::lock_guard lock(state_->joinMu);
    if (state_->task.joinable()) state_->task.join();
  }
  return Err();
}

RuntimeSession::EngineFacts RuntimeSession::Engine() const {
  EngineFacts facts;
  const auto& backend = state_->backend;
  if (!backend) return facts;
  facts.variant = backend->Variant;
  std::string note = base::join(backend->Skipped, "; ");
  // The ellipsis is added only to a cut note and comes on top of the limit; a device name is cut
  // without one.
  facts.note = note.size() > kEngineNoteLimit ? base::truncateUTF8(note, kEngineNoteLimit) + "…" : note;
  facts.device = base::truncateUTF8(backend->Device.Name, kEngineDeviceLimit);
  return facts;
}

Runner& RuntimeSession::runner() const { return *state_->runner; }

// ---- assembly ----

base::Result<std::shared_ptr<RuntimeSession>> StartRuntime(const base::Context&, RuntimeOptions) {
  return base::fail("managed runtimes are not available in this build yet");
}

base::Result<std::shared_ptr<RuntimeSession>> StartConnectedRuntime(const base::Context&, ConnectedRuntimeOptions) {
  return base::fail("connected runtimes are not available in this build yet");
}

base::Result<ManagedBackendStart> startManagedRuntimeBackend(const base::Context&, const RuntimeOptions&) {
  return base::fail("managed runtimes are not available in this build yet");
}

std::vector<std::string> availableBackendVariants(const BackendManifest&, const HardwareInfo&,
                                                  const std::vector<std::string>&) {
  return {};
}

}  // namespace tovrel::provider
