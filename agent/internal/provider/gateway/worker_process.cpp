#include "agent/internal/provider/gateway/worker_process.h"

#include <fcntl.h>

#include <deque>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/text.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/worker/worker_protocol_scan.h"

namespace tovrel::provider {

namespace {

using protocol::Message;
namespace msgtype = protocol::msgtype;

// Messages that wait for one request's Execute; the reader waits while they are this many.
constexpr size_t kRequestQueueSize = 32;

constexpr int kWorkerPipeBytes = 1 << 20;

bool endsRequest(std::string_view type) {
  return type == msgtype::kResponseEnd || type == msgtype::kRequestFailed;
}

bool isResponseType(std::string_view type) {
  return type == msgtype::kResponseStart || type == msgtype::kResponseChunk || endsRequest(type);
}

std::vector<std::string> workerEnvironment(const WorkerRole& role) {
  std::vector<std::string> env = base::currentEnvironment();
  env = base::envWithout(std::move(env), "TOVREL_PROVIDER_CONTROL_TOKEN");
  env = base::envWithout(std::move(env), workerRole(WorkerKind::kManaged).environmentFlag);
  env = base::envWithout(std::move(env), workerRole(WorkerKind::kConnected).environmentFlag);
  env.push_back(std::string(role.environmentFlag) + "=1");
  return env;
}

// Kills a worker that never became ready and collects it.
void stopWorkerCommand(base::Process& process) {
  process.kill();
  (void)process.wait(base::Context::background());
}

}  // namespace

std::vector<std::string> managedWorkerEnvironment() {
  return workerEnvironment(workerRole(WorkerKind::kManaged));
}

std::vector<std::string> connectedWorkerEnvironment() {
  return workerEnvironment(workerRole(WorkerKind::kConnected));
}

// One message of the worker for a request: a chunk as its checked line, anything else decoded.
struct WorkerProcessExecutor::Event {
  std::optional<Message> message;
  EncodedResponse encoded;  // when message is empty

  std::string_view type() const { return message ? std::string_view(message->Type) : encoded.type; }
};

// One request in flight through the worker.
struct WorkerProcessExecutor::Pending {
  explicit Pending(base::Context c) : ctx(std::move(c)) {}

  void wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }

  const base::Context ctx;  // the context Execute was called with
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;  // guarded by mu; at most kRequestQueueSize
  bool ended = false;        // guarded by mu: Execute has returned
};

WorkerProcessExecutor::WorkerProcessExecutor(const WorkerRole& role, base::Process process)
    : role_(role), process_(std::move(process)) {
  stdin_ = std::move(process_.stdinPipe());
  reader_ = std::make_unique<LineReader>(process_.stdoutPipe().get(), kMaxWorkerOutputLineBytes);
  std::tie(stopped_, stop_) = base::Context::withCancel(base::Context::background());
}

WorkerProcessExecutor::~WorkerProcessExecutor() { (void)Close(); }

base::Error WorkerProcessExecutor::prefixed(std::string_view what, const base::Error& cause) const {
  return base::Error::wrap(std::string(role_.name) + " " + std::string(what), cause);
}

base::Status WorkerProcessExecutor::write(const Message& message) {
  std::string line = message.Encode();
  std::lock_guard lock(writeMu_);
  auto written = stdin_ ? writeLine(stdin_.get(), line, stopped_) : base::fail("write: file already closed");
  if (!written) return base::failWrap("write " + std::string(role_.name) + " message", written.error());
  return {};
}

base::Status WorkerProcessExecutor::Execute(const base::Context& ctx, const Message& message,
                                            const SendFunc& send) {
  // A stopped worker takes no more requests: its answers would never come.
  if (stopped_.done()) return base::fail(stoppedError());

  auto entry = std::make_shared<Pending>(ctx);
  {
    std::lock_guard lock(pendingMu_);
    if (!pending_.emplace(message.RequestID, entry).second) {
      return base::fail(std::string(role_.name) + " request already exists");
    }
  }
  struct Cleanup {
    WorkerProcessExecutor* self;
    const std::string& id;
    const std::shared_ptr<Pending>& entry;
    ~Cleanup() {
      {
        std::lock_guard lock(self->pendingMu_);
        self->pending_.erase(id);
      }
      std::lock_guard lock(entry->mu);
      entry->ended = true;
      entry->cv.notify_all();  // a reader waiting for room drops its message
    }
  } cleanup{this, message.RequestID, entry};
  base::DoneCallback onRequestEnd = ctx.onDone([entry] { entry->wake(); });
  base::DoneCallback onStop = stopped_.onDone([entry] { entry->wake(); });

  if (auto written = write(message); !written) {
    if (stopped_.done()) return base::fail(stoppedError());
    return written;
  }

  std::unique_lock lock(entry->mu);
  for (;;) {
    entry->cv.wait(lock, [&] { return ctx.done() || !entry->events.empty() || stopped_.done(); });
    if (ctx.done()) {
      lock.unlock();
      cancelInWorker(message.RequestID);
      return base::fail(ctx.errOrCanceled());
    }
    if (entry->events.empty()) return base::fail(stoppedError());  // stopped, nothing left to hand on
    Event next = std::move(entry->events.front());
    entry->events.pop_front();
    entry->cv.notify_all();  // room for the reader
    lock.unlock();
    const bool ends = endsRequest(next.type());
    auto sent = next.message ? send(*next.message) : send.sendEncoded(std::move(next.encoded));
    if (!sent) {
      // Nobody takes the rest of this answer: the worker can stop the engine call.
      if (!ends) cancelInWorker(message.RequestID);
      return sent;
    }
    if (ends) return {};
    lock.lock();
  }
}

void WorkerProcessExecutor::cancelInWorker(const std::string& requestID) {
  Message cancel;
  cancel.Type = std::string(msgtype::kCancelRequest);
  cancel.RequestID = requestID;
  cancel.Cancel = protocol::CancelRequest{"agent_context_cancelled"};
  (void)write(cancel);  // a worker that is gone has nothing to cancel
}

std::shared_ptr<WorkerProcessExecutor::Pending> WorkerProcessExecutor::findPending(
    std::string_view requestID) {
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(requestID);
  if (it == pending_.end()) return nullptr;
  return it->second;
}

void WorkerProcessExecutor::deliver(const std::shared_ptr<Pending>& entry, Event&& message) {
  std::unique_lock lock(entry->mu);
  entry->cv.wait(lock, [&] {
    return entry->events.size() < kRequestQueueSize || entry->ended || entry->ctx.done() || stopped_.done();
  });
  if (entry->ended || entry->ctx.done() || stopped_.done()) return;
  entry->events.push_back(std::move(message));
  entry->cv.notify_all();
}

void WorkerProcessExecutor::readLoop() {
  for (;;) {
    auto line = reader_->readLine(stopped_);
    if (!line) return finish(prefixed("stopped", line.error()));
    // The chunks are checked where they lie and handed on as they are.
    if (auto chunk = scanResponseChunkLine(*line)) {
      auto entry = findPending(chunk->requestID);
      if (entry == nullptr) continue;  // ended, or never sent
      Event event;
      event.encoded.type = protocol::msgtype::kResponseChunk;
      event.encoded.requestID = chunk->requestID;
      event.encoded.text.reserve(line->size() + 1);
      event.encoded.text.append(*line);
      deliver(entry, std::move(event));
      continue;
    }
    auto message = protocol::DecodeMessage(*line);
    if (!message) return finish(prefixed("stopped", message.error()));
    if (auto valid = message->Validate(); !valid) return finish(prefixed("protocol error", valid.error()));
    // Only answers may come back: anything else would reach the gateway as if the node sent it.
    if (!isResponseType(message->Type)) {
      return finish(prefixed("protocol error", base::Error("worker sent disallowed message type " +
                                                           base::quote(message->Type))));
    }
    auto entry = findPending(message->RequestID);
    if (entry == nullptr) continue;  // ended, or never sent
    Event event;
    event.message = std::move(*message);
    deliver(entry, std::move(event));
  }
}

void WorkerProcessExecutor::finish(base::Error error) {
  std::call_once(finishOnce_, [&] {
    {
      std::lock_guard lock(errMu_);
      terminalErr_ = std::move(error);
    }
    // A worker whose output is no longer read must not go on serving requests.
    process_.kill();
    stop_();
  });
}

base::Error WorkerProcessExecutor::stoppedError() const {
  std::lock_guard lock(errMu_);
  if (terminalErr_) return *terminalErr_;
  return base::Error(std::string(role_.name) + " stopped");
}

base::Status WorkerProcessExecutor::Close() {
  base::Status result;
  std::call_once(closeOnce_, [&] {
    killOnEnd_.reset();
    finish(base::Error(std::string(role_.name) + " stopped"));  // kills it and wakes every waiter
    {
      std::lock_guard lock(writeMu_);
      stdin_.reset();
    }
    auto status = process_.wait(base::Context::background());
    if (readerThread_.joinable()) readerThread_.join();
    if (!status) {
      result = base::fail(status.error());
    } else if (!status->success()) {
      result = base::fail(status->describe());
    }
  });
  return result;
}

base::Result<std::shared_ptr<WorkerProcessExecutor>> startWorkerProcess(const base::Context& ctx,
                                                                        WorkerKind kind,
                                                                        const std::string& executablePath,
                                                                        const WorkerBackendConfig& config,
                                                                        const WorkerStartTiming& timing) {
  const WorkerRole& role = workerRole(kind);
  const std::string name(role.name);
  if (executablePath.empty()) return base::fail(name + " executable is required");
  if (ctx.done()) return base::fail(ctx.errOrCanceled());
  // A worker that died must show as a failed write, not end the agent with SIGPIPE.
  base::ignoreSigpipe();

  base::ProcessSpec spec;
  spec.path = executablePath;
  spec.argv = {executablePath};
  spec.env = workerEnvironment(role);
  spec.stdinMode = base::Stdio::kPipe;
  spec.stdoutMode = base::Stdio::kPipe;
  spec.stderrMode = base::Stdio::kNull;
  auto process = base::Process::start(spec);
  if (!process) return base::failWrap("start " + name, process.error());
  for (const int fd : {process->stdinPipe().get(), process->stdoutPipe().get()}) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      auto error = base::Error::fromErrno("fcntl", "", errno);
      stopWorkerCommand(*process);
      return base::failWrap("open " + name + " pipes", error);
    }
    // Room for many chunk lines, so that the worker seldom waits for the agent to read; where
    // the system allows less, the default stays.
    (void)::fcntl(fd, F_SETPIPE_SZ, kWorkerPipeBytes);
  }

  std::shared_ptr<WorkerProcessExecutor> worker(new WorkerProcessExecutor(role, std::move(*process)));
  worker->killOnEnd_ = ctx.onDone([raw = worker.get()] { raw->process_.kill(); });
  // From here on a failure kills the worker and collects it (the executor's Close).
  auto abandon = [&worker](base::Error error) -> base::Result<std::shared_ptr<WorkerProcessExecutor>> {
    (void)worker->Close();
    return std::unexpected(std::move(error));
  };

  WorkerBootstrap bootstrap;
  bootstrap.Config = config;
  std::string line = bootstrap.Encode(kind);
  base::secureZero(bootstrap.Config.BackendAPIKey);
  auto written = writeLine(worker->stdin_.get(), line, ctx);
  base::secureZero(line);
  if (!written) {
    if (ctx.done()) return abandon(ctx.errOrCanceled());
    return abandon(base::Error::wrap("configure " + name, written.error()));
  }

  auto [helloCtx, cancelHello] = base::Context::withTimeout(ctx, timing.HelloTimeout);
  auto helloLine = worker->reader_->readLine(helloCtx);
  cancelHello();
  if (!helloLine) {
    if (ctx.done()) return abandon(ctx.errOrCanceled());
    if (helloLine.error().isDeadlineExceeded()) return abandon(base::Error(name + " startup timed out"));
    return abandon(base::Error::wrap("read " + name + " identity", helloLine.error()));
  }
  auto hello = WorkerHello::Decode(*helloLine);
  if (!hello) return abandon(base::Error::wrap("read " + name + " identity", hello.error()));
  if (hello->ProtocolVersion != protocol::kProtocolVersion || hello->SecurityLevel != role.securityLevel ||
      hello->ExecutionVariant != role.executionVariant ||
      hello->PublicKey.size() != protocol::kPublicKeyBytes) {
    return abandon(base::Error(name + " returned an invalid identity"));
  }
  worker->publicKey_ = std::move(hello->PublicKey);
  try {
    worker->readerThread_ = std::thread([raw = worker.get()] { raw->readLoop(); });
  } catch (const std::system_error& e) {
    return abandon(base::Error("start " + name + " reader: " + e.what()));
  }
  return worker;
}

base::Result<std::shared_ptr<WorkerProcessExecutor>> startManagedWorkerProcess(
    const base::Context& ctx, const std::string& executablePath, const std::string& backendURL,
    const std::string& backendAPIKey, const std::string& backendModel,
    const std::vector<std::string>& capabilities, const WorkerStartTiming& timing) {
  WorkerBackendConfig config{backendURL, backendAPIKey, backendModel, capabilities, false};
  auto started = startWorkerProcess(ctx, WorkerKind::kManaged, executablePath, config, timing);
  base::secureZero(config.BackendAPIKey);
  return started;
}

base::Result<std::shared_ptr<WorkerProcessExecutor>> startConnectedWorkerProcess(
    const base::Context& ctx, const std::string& executablePath, const std::string& backendURL,
    const std::string& backendAPIKey, const std::string& backendModel,
    const std::vector<std::string>& capabilities, bool compatibilityVerified,
    const WorkerStartTiming& timing) {
  WorkerBackendConfig config{backendURL, backendAPIKey, backendModel, capabilities, compatibilityVerified};
  auto started = startWorkerProcess(ctx, WorkerKind::kConnected, executablePath, config, timing);
  base::secureZero(config.BackendAPIKey);
  return started;
}

}  // namespace tovrel::provider
