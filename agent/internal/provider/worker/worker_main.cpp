#include "agent/internal/provider/worker/worker_main.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/http_loop.h"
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

// Bytes waiting for the standard output past which the loop's requests stop reading their
// engines' answers (and request tasks wait) until the agent has read more.
constexpr size_t kOutputBound = size_t{1} << 20;
// The output queue's capacity kept once it has drained.
constexpr size_t kKeptOutputCapacity = size_t{256} << 10;
// The loop's lines of one turn are written before its end once they reach this size (a pipe's
// capacity), so that a busy turn does not grow the queue.
constexpr size_t kTurnBatchBytes = size_t{64} << 10;

// The worker's standard output: whole lines, written without blocking through one queue. The
// loop's own lines wait there for the end of its turn, which writes all of them with one call; a
// request task's (an executor without a loop form) go straight from its bytes while nothing waits
// before them. What the pipe does not take stays queued, and the loop writes it out as the pipe
// has room. The loop never waits here; a request task waits while the queue is past its bound.
class WorkerOutput {
 public:
  WorkerOutput(int fd, std::function<void()> wake) : fd_(fd), wake_(std::move(wake)) {}

  base::Status send(const Message& message, bool task) { return sendLine(message.Encode(), task); }
  // A message already encoded as its line (the line feed at its end is optional).
  base::Status sendLine(std::string_view line, bool task) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::unique_lock lock(mu_);
    if (task) room_.wait(lock, [this] { return queued() < kOutputBound || error_ || closed_; });
    if (error_) return base::fail(*error_);
    if (closed_) return base::fail("write: worker output closed");
    size_t written = 0;
    if (task && queued() == 0) {
      static const char kNewline = '\n';
      iovec iov[2] = {{const_cast<char*>(line.data()), line.size()}, {const_cast<char*>(&kNewline), 1}};
      auto n = writeSome(iov, 2);
      if (!n) return base::fail(n.error());
      written = *n;
      if (written == line.size() + 1) return {};
      stalled_ = true;
    }
    if (written < line.size()) queue_.append(line.substr(written));
    queue_.push_back('\n');
    if (task) {
      wake_();  // the loop writes the rest
    } else if (!stalled_ && queued() >= kTurnBatchBytes) {
      (void)flushLocked();
    }
    return {};
  }

  // From the loop: writes what waits, as far as the pipe takes it; whether anything was written.
  bool flush() {
    std::lock_guard lock(mu_);
    return flushLocked();
  }

  // Bytes wait to be written.
  bool pending() const {
    std::lock_guard lock(mu_);
    return queued() > 0 && !error_;
  }
  // Bytes wait that the pipe has refused already.
  bool busy() const {
    std::lock_guard lock(mu_);
    return stalled_ && queued() > 0 && !error_;
  }
  bool full() const {
    std::lock_guard lock(mu_);
    return queued() >= kOutputBound && !error_;
  }
  // Nothing more is written; senders fail.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.notify_all();
  }

 private:
  size_t queued() const { return queue_.size() - head_; }
  // flush with mu_ held.
  bool flushLocked() {
    if (queued() == 0 || error_) return false;
    iovec iov{queue_.data() + head_, queued()};
    auto n = writeSome(&iov, 1);
    if (n && *n < iov.iov_len) stalled_ = true;
    if (!n || *n == 0) return false;
    head_ += *n;
    if (head_ == queue_.size()) {
      stalled_ = false;
      // The capacity is kept for the next backlog, unless a large one left it big.
      if (queue_.capacity() > kKeptOutputCapacity) {
        std::string().swap(queue_);
      } else {
        queue_.clear();
      }
      head_ = 0;
    } else if (head_ >= queue_.size() / 2) {
      queue_.erase(0, head_);
      head_ = 0;
    }
    if (queued() < kOutputBound) room_.notify_all();
    return true;
  }

  // One writev; 0 when the pipe is full. A failure is kept: every later send fails with it.
  base::Result<size_t> writeSome(const iovec* iov, int count) {
    for (;;) {
      ssize_t n = ::writev(fd_, iov, count);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      error_ = base::Error::fromErrno("write", "", errno);
      queue_.clear();
      head_ = 0;
      room_.notify_all();
      return base::fail(*error_);
    }
  }

  const int fd_;
  const std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::string queue_;                 // guarded by mu_: from head_ on, bytes still to write
  size_t head_ = 0;                   // guarded by mu_
  std::optional<base::Error> error_;  // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  bool stalled_ = false;              // guarded by mu_: the last write did not take all it was given
};

// What request tasks share with the loop; kept alive by the tasks that still run.
struct WorkerShared {
  WorkerShared(const WorkerRole& r, std::shared_ptr<WorkerExecutor> e, int outFd)
      : role(r), executor(std::move(e)), output(outFd, [this] { loop.wakeup(); }) {}

  // The worker's answer to a request it could not complete.
  void sendFailure(const std::string& requestID, bool task) {
    Message failed;
    failed.Type = std::string(protocol::msgtype::kRequestFailed);
    failed.RequestID = requestID;
    failed.Failure = protocol::RequestFailure{"worker_error", std::string(role.failureMessage), true};
    (void)output.send(failed, task);
  }

  // From a task: its request has ended (its failure, if any, already sent).
  void taskEnded(const std::string& id) {
    {
      std::lock_guard lock(mu);
      endedTasks.push_back(id);
    }
    loop.wakeup();
  }

  const WorkerRole& role;
  const std::shared_ptr<WorkerExecutor> executor;
  base::HttpLoop loop;  // the loop's thread only, but for wakeup
  WorkerOutput output;
  std::mutex mu;
  std::vector<std::string> endedTasks;  // guarded by mu
};

// The threads of requests whose executor has no loop form, for the life of the process: a task
// still running when the worker returns is not waited for, as the process ends with it.
base::TaskThreads& requestThreads() {
  static auto* threads = new base::TaskThreads();
  return *threads;
}

void serveTask(const std::shared_ptr<WorkerShared>& shared, const base::Context& ctx,
               const base::CancelFunc& cancel, const Message& message) {
  const protocol::ResponseSink sink(
      [&shared](const Message& m) { return shared->output.send(m, true); },
      [&shared](std::string_view line) { return shared->output.sendLine(line, true); });
  base::Status result;
  try {
    result = shared->executor->Execute(ctx, message, sink);
  } catch (const std::exception& e) {
    result = base::fail(std::string("request task: ") + e.what());
  } catch (...) {
    result = base::fail("request task failed");
  }
  if (!result && !result.error().isCanceled()) shared->sendFailure(message.RequestID, true);
  cancel();
  shared->taskEnded(message.RequestID);
}

// The worker's event loop: the agent's lines read as they come, the requests on the shared HTTP
// loop (or on tasks), the output written as the pipe takes it. One thread.
class WorkerLoop {
 public:
  WorkerLoop(const base::Context& ctx, std::shared_ptr<WorkerShared> shared, LineReader& reader, int inFd,
             int outFd)
      : ctx_(ctx), shared_(std::move(shared)), reader_(reader), inFd_(inFd), outFd_(outFd) {
    output_.busy = [this] { return shared_->output.busy(); };
    output_.full = [this] { return shared_->output.full(); };
    output_.writeNow = [this] { (void)shared_->output.flush(); };
  }

  // Until the input ends (nothing), a message is refused or ctx ends (the reason); then the
  // running requests are cancelled and given a short while to end and be written.
  base::Status run() {
    base::Status result = serve();
    shutdown();
    return result;
  }

 private:
  struct Entry {
    std::unique_ptr<LoopRequest> request;  // on the loop; else a task's
    base::CancelFunc cancel;               // a task's
  };

  base::Status serve() {
    // The bootstrap's read may have left whole lines behind: the input is read once at first,
    // then only when a wait finds it ready.
    bool readable = true;
    for (;;) {
      if (ctx_.done()) return std::unexpected(ctx_.errOrCanceled());
      while (readable) {
        auto line = reader_.tryReadLine();
        if (!line) {
          if (line.error().text() == "EOF") return {};
          return std::unexpected(line.error());
        }
        if (!*line) break;
        TOVREL_TRYV(handle(**line));
      }
      readable = step(std::chrono::seconds(1), true);
    }
  }

  // One turn of the loop: output written, ended requests settled, then a wait and the transfers.
  // Whether the wait found the input ready.
  bool step(std::chrono::milliseconds limit, bool reading) {
    writeOut();
    settle();
    pollfd fds[3] = {{reading ? inFd_ : -1, POLLIN, 0},
                     {shared_->output.pending() ? outFd_ : -1, POLLOUT, 0},
                     {ctx_.fd(), POLLIN, 0}};
    if (!shared_->loop.wait(fds, limit)) fds[0].revents = POLLIN;  // the read tells what is wrong
    shared_->loop.perform();
    writeOut();
    settle();
    return reading && fds[0].revents != 0;
  }

  void writeOut() {
    // Requests hold their pieces or pause their reads only while the output is busy or full.
    const bool holding = shared_->output.busy() || shared_->output.full();
    bool wrote = false;
    while (shared_->output.flush()) wrote = true;
    if (!wrote || !holding) return;
    // What came while the written lines were waiting goes out now; paused reads continue.
    for (auto& [id, entry] : running_) {
      if (entry.request) entry.request->drained();
    }
    while (shared_->output.flush()) {
    }
  }

  // Requests that have ended leave the table (outside any of their own calls).
  void settle() {
    std::vector<std::string> tasks;
    {
      std::lock_guard lock(shared_->mu);
      tasks.swap(shared_->endedTasks);
    }
    for (const std::string& id : tasks) running_.erase(id);
    const bool wasBusy = !running_.empty();
    while (!ended_.empty()) {
      auto [id, result] = std::move(ended_.front());
      ended_.pop_front();
      if (!result && !result.error().isCanceled()) shared_->sendFailure(id, false);
      running_.erase(id);
    }
    // Idle again: the heap's free pages from the requests' small allocations go back to the
    // system (at most once a second, else at a later turn), so a wave of requests leaves no
    // grown heap behind.
    if (wasBusy && running_.empty()) trimDue_ = true;
    if (trimDue_ && running_.empty() && base::Clock::now() - lastTrim_ >= std::chrono::seconds(1)) {
      ::malloc_trim(0);
      lastTrim_ = base::Clock::now();
      trimDue_ = false;
    }
  }

  base::Status handle(std::string_view line) {
    Message message = TOVREL_TRY(protocol::DecodeMessage(line));
    TOVREL_TRYV(message.Validate());
    if (message.Type == protocol::msgtype::kRunRequest) {
      startRequest(std::move(message));
    } else if (message.Type == protocol::msgtype::kCancelRequest) {
      auto it = running_.find(message.RequestID);
      if (it != running_.end()) {
        if (it->second.request) it->second.request->cancel(base::Error::canceled());
        if (it->second.cancel) it->second.cancel();
      }
    } else {
      return base::fail(std::string(shared_->role.refusedTypePrefix) + base::quote(message.Type));
    }
    return {};
  }

  void startRequest(Message message) {
    const std::string id = message.RequestID;
    auto [it, fresh] = running_.try_emplace(id);
    if (!fresh) return;  // a repeated id while the first runs: dropped without a reply
    WorkerExecutor& executor = *shared_->executor;
    if (executor.ServesOnLoop()) {
      auto started =
          executor.StartOnLoop(shared_->loop, message, sink_, output_,
                               [this, id](base::Status st) { ended_.emplace_back(id, std::move(st)); });
      if (!started) {
        ended_.emplace_back(id, base::fail(started.error()));
        return;
      }
      it->second.request = std::move(*started);
      return;
    }
    auto [ctx, cancel] = base::Context::withCancel(ctx_);
    it->second.cancel = cancel;
    try {
      requestThreads().spawn([shared = shared_, ctx = ctx, cancel = cancel, message = std::move(message)] {
        serveTask(shared, ctx, cancel, message);
      });
    } catch (const std::system_error&) {
      // No thread for it: reported like any other request that could not be completed.
      shared_->sendFailure(id, false);
      running_.erase(id);
      cancel();
    }
  }

  void shutdown() {
    for (auto& [id, entry] : running_) {
      if (entry.request) entry.request->cancel(base::Error::canceled());
      if (entry.cancel) entry.cancel();
    }
    const auto until = base::Clock::now() + kRequestEndGrace;
    for (;;) {
      writeOut();
      settle();
      const auto now = base::Clock::now();
      if ((running_.empty() && !shared_->output.pending()) || now >= until) break;
      step(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1),
           false);
    }
    running_.clear();  // what is left on the loop is aborted; tasks run on by themselves
    shared_->output.close();
  }

  const base::Context& ctx_;
  std::shared_ptr<WorkerShared> shared_;
  LineReader& reader_;
  const int inFd_, outFd_;
  RelayOutput output_;
  const protocol::ResponseSink sink_{
      [this](const Message& m) { return shared_->output.send(m, false); },
      [this](std::string_view line) { return shared_->output.sendLine(line, false); }};
  std::map<std::string, Entry> running_;
  std::deque<std::pair<std::string, base::Status>> ended_;  // loop requests that have ended
  base::Clock::time_point lastTrim_{};
  bool trimDue_ = false;
};

// Sets the descriptor non-blocking while the loop runs, and back as it was after.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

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
  auto shared = std::make_shared<WorkerShared>(role, std::move(*executor), outFd);

  auto run = [&]() -> base::Status {
    TOVREL_TRYV(checkReady(ctx, role, bootstrap.Config, *shared->executor));
    WorkerHello hello{protocol::kProtocolVersion, std::string(role.securityLevel),
                      std::string(role.executionVariant), shared->executor->PublicKey()};
    TOVREL_TRYV(writeLine(outFd, hello.Encode(), base::Context::background()));
    NonBlocking input(inFd);
    NonBlocking output(outFd);
    return WorkerLoop(ctx, shared, reader, inFd, outFd).run();
  };
  base::Status result = run();
  shared->output.close();
  (void)shared->executor->Close();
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
