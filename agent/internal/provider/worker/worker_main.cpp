#include "agent/internal/provider/worker/worker_main.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/task_threads.h"
#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/worker/connected_executor.h"
#include "agent/internal/provider/worker/managed_executor.h"
#include "agent/internal/provider/worker/worker_hardening.h"

namespace tovrel::provider {

namespace {

using namespace std::chrono_literals;
using protocol::Message;

constexpr auto kManagedReadyTimeout = 10s;
constexpr auto kConnectedReadyTimeout = 180s;
// How long a returning worker waits for its cancelled requests to end.
constexpr auto kRequestEndGrace = 2s;

// The worker's standard output: whole lines from any number of request tasks.
class WorkerOutput {
 public:
  explicit WorkerOutput(int fd) : fd_(fd) {}

  base::Status send(const Message& message) { return writeText(message.Encode()); }
  // A message already encoded as its line (the line feed at its end is optional).
  base::Status sendLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return writeText(line);
  }
  base::Status writeText(std::string_view text) {
    std::lock_guard lock(mu_);
    return writeLine(fd_, text, base::Context::background());
  }

 private:
  int fd_;
  std::mutex mu_;  // held while one line is written
};

// The running requests by id, each with the cancel function of its context. An entry stays until
// its task has ended, so a repeated id is refused while the first runs.
class RunningRequests {
 public:
  bool add(const std::string& id, base::CancelFunc cancel) {
    std::lock_guard lock(mu_);
    return running_.emplace(id, std::move(cancel)).second;
  }
  void cancel(const std::string& id) {
    base::CancelFunc found;
    {
      std::lock_guard lock(mu_);
      auto it = running_.find(id);
      if (it == running_.end()) return;
      found = it->second;
    }
    found();
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mu_);
    running_.erase(id);
    if (running_.empty()) idle_.notify_all();
  }
  void cancelAll() {
    std::vector<base::CancelFunc> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, cancel] : running_) all.push_back(cancel);
    }
    for (auto& cancel : all) cancel();
  }
  void waitIdle(base::Clock::duration limit) {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, limit, [this] { return running_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, base::CancelFunc> running_;  // guarded by mu_
};

// What the request tasks share with the main loop; kept alive by the tasks that still run.
struct WorkerState {
  WorkerState(const WorkerRole& r, std::shared_ptr<WorkerExecutor> e, int outFd)
      : role(r), executor(std::move(e)), output(outFd) {}

  // The worker's answer to a request it could not complete.
  void sendFailure(const std::string& requestID) {
    Message failed;
    failed.Type = std::string(protocol::msgtype::kRequestFailed);
    failed.RequestID = requestID;
    failed.Failure = protocol::RequestFailure{"worker_error", std::string(role.failureMessage), true};
    (void)output.send(failed);
  }

  const WorkerRole& role;
  const std::shared_ptr<WorkerExecutor> executor;
  WorkerOutput output;
  RunningRequests running;
};

void serveRequest(const std::shared_ptr<WorkerState>& state, const base::Context& ctx,
                  const base::CancelFunc& cancel, const Message& message) {
  const ResponseSink sink([&state](const Message& m) { return state->output.send(m); },
                          [&state](std::string_view line) { return state->output.sendLine(line); });
  base::Status result;
  try {
    result = state->executor->Execute(ctx, message, sink);
  } catch (const std::exception& e) {
    result = base::fail(std::string("request task: ") + e.what());
  } catch (...) {
    result = base::fail("request task failed");
  }
  if (!result && !result.error().isCanceled()) state->sendFailure(message.RequestID);
  state->running.remove(message.RequestID);
  cancel();
}

// The threads of a worker's requests, for the life of the process: a request still running when
// the input ends is not waited for, as the process ends with it.
base::TaskThreads& requestThreads() {
  static auto* threads = new base::TaskThreads();
  return *threads;
}

void startRequest(const std::shared_ptr<WorkerState>& state, const base::Context& parent, Message message) {
  auto [ctx, cancel] = base::Context::withCancel(parent);
  if (!state->running.add(message.RequestID, cancel)) {
    cancel();  // a repeated id: dropped without a reply
    return;
  }
  const std::string id = message.RequestID;
  try {
    requestThreads().spawn([state, ctx = ctx, cancel = cancel, message = std::move(message)] {
      serveRequest(state, ctx, cancel, message);
    });
  } catch (const std::system_error&) {
    // No thread for it: reported like any other request that could not be completed.
    state->sendFailure(id);
    state->running.remove(id);
    cancel();
  }
}

base::Result<WorkerBootstrap> readBootstrap(const base::Context& ctx, const WorkerRole& role,
                                            LineReader& reader) {
  auto line = reader.readLine(ctx);
  if (!line) return base::failWrap(role.bootstrapReadError, line.error());
  auto bootstrap = WorkerBootstrap::Decode(*line);
  reader.wipeLast();  // it carries the backend API key
  if (!bootstrap) return base::failWrap(role.bootstrapReadError, bootstrap.error());
  return bootstrap;
}

// The check before the hello: always for the managed worker, and for the connected worker only
// when the agent has not probed the endpoint already.
base::Status checkReady(const base::Context& ctx, const WorkerRole& role, const WorkerBackendConfig& config,
                        WorkerExecutor& executor) {
  if (role.kind == WorkerKind::kConnected && config.CompatibilityVerified) return {};
  auto limit = role.kind == WorkerKind::kManaged ? kManagedReadyTimeout : kConnectedReadyTimeout;
  auto [readyCtx, cancel] = base::Context::withTimeout(ctx, limit);
  auto ready = executor.Ready(readyCtx);
  cancel();
  return ready;
}

base::Status serveMessages(const base::Context& ctx, const std::shared_ptr<WorkerState>& state,
                           LineReader& reader) {
  for (;;) {
    auto line = reader.readLine(ctx);
    if (!line) {
      if (line.error().text() == "EOF") return {};
      return std::unexpected(line.error());
    }
    Message message = TOVREL_TRY(protocol::DecodeMessage(*line));
    TOVREL_TRYV(message.Validate());
    if (message.Type == protocol::msgtype::kRunRequest) {
      startRequest(state, ctx, std::move(message));
    } else if (message.Type == protocol::msgtype::kCancelRequest) {
      state->running.cancel(message.RequestID);
    } else {
      return base::fail(std::string(state->role.refusedTypePrefix) + base::quote(message.Type));
    }
  }
}

}  // namespace

base::Result<std::shared_ptr<WorkerExecutor>> managedWorkerExecutor(const WorkerBackendConfig& config) {
  ManagedBackendExecutorConfig managed{config.BackendURL, config.BackendAPIKey, config.BackendModel,
                                       config.Capabilities, nullptr};
  auto executor = newManagedBackendExecutor(std::move(managed));
  // A short key's bytes stay behind in the moved-from string's own buffer: wipe all of it.
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from string is valid; its buffer is wiped
  managed.BackendAPIKey.resize(managed.BackendAPIKey.capacity());
  base::secureZero(managed.BackendAPIKey);
  if (!executor) return std::unexpected(executor.error());
  return std::shared_ptr<WorkerExecutor>(std::move(*executor));
}

base::Result<std::shared_ptr<WorkerExecutor>> connectedWorkerExecutor(const WorkerBackendConfig& config) {
  auto executor = newConnectedEndpointExecutor(config.BackendURL, config.BackendAPIKey, config.BackendModel,
                                               config.Capabilities, config.CompatibilityVerified);
  if (!executor) return std::unexpected(executor.error());
  return std::shared_ptr<WorkerExecutor>(std::move(*executor));
}

base::Status serveWorkerProcess(const base::Context& ctx, WorkerKind kind, int inFd, int outFd,
                                const WorkerExecutorFactory& factory) {
  const WorkerRole& role = workerRole(kind);
  LineReader reader(inFd, kMaxWorkerInputLineBytes);
  WorkerBootstrap bootstrap = TOVREL_TRY(readBootstrap(ctx, role, reader));
  if (bootstrap.ProtocolVersion != protocol::kProtocolVersion)
    return base::fail(std::string(role.versionMismatch));

  auto executor = factory(bootstrap.Config);
  base::secureZero(bootstrap.Config.BackendAPIKey);
  if (!executor) return std::unexpected(executor.error());
  auto state = std::make_shared<WorkerState>(role, std::move(*executor), outFd);

  auto run = [&]() -> base::Status {
    TOVREL_TRYV(checkReady(ctx, role, bootstrap.Config, *state->executor));
    WorkerHello hello{protocol::kProtocolVersion, std::string(role.securityLevel),
                      std::string(role.executionVariant), state->executor->PublicKey()};
    TOVREL_TRYV(state->output.writeText(hello.Encode()));
    return serveMessages(ctx, state, reader);
  };
  base::Status result = run();
  state->running.cancelAll();
  state->running.waitIdle(kRequestEndGrace);
  (void)state->executor->Close();
  return result;
}

base::Status RunManagedWorkerMain(const base::Context& ctx, int inFd, int outFd) {
  TOVREL_TRYV(hardenWorkerProcess());
  return serveWorkerProcess(ctx, WorkerKind::kManaged, inFd, outFd, managedWorkerExecutor);
}

base::Status RunConnectedWorkerMain(const base::Context& ctx, int inFd, int outFd) {
  TOVREL_TRYV(hardenWorkerProcess());
  return serveWorkerProcess(ctx, WorkerKind::kConnected, inFd, outFd, connectedWorkerExecutor);
}

}  // namespace tovrel::provider
