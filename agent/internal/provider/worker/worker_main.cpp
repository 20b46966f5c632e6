#include "agent/internal/provider/worker/worker_main.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/http_loop.h"
#include "agent/internal/base/task_guard.h"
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
// engines' answers until the agent has read more.
constexpr size_t kOutputBound = size_t{1} << 20;
// The output queue's capacity kept once it has drained.
constexpr size_t kKeptOutputCapacity = size_t{256} << 10;
// The loop's lines of one turn are written before its end once they reach this size (a pipe's
// capacity), so that a busy turn does not grow the queue.
constexpr size_t kTurnBatchBytes = size_t{64} << 10;
// Allocations of this size and more are mapped on their own and unmapped when freed: a long
// request's line, document and body leave no grown heap behind while other requests run. As large
// as an output line may be, so that a streaming answer's buffers (and the output queue's growth)
// stay on the heap instead of being mapped and faulted in again for every backlog.
constexpr int kMappedAllocationBytes = 4 << 20;
static_assert(static_cast<size_t>(kMappedAllocationBytes) == kMaxWorkerOutputLineBytes,
              "the mapping threshold follows the output line limit");
// Free memory at the heap's top kept for the next use: a fixed mapping threshold also fixes the
// trim threshold, at 128 KiB, which would give a streaming answer's heap back after every turn.
constexpr int kHeapTrimBytes = 8 << 20;

// The worker's standard output: whole lines, written without blocking through one queue. The
// loop's lines wait there for the end of its turn, which writes all of them with one call (or
// sooner, once a turn's lines fill a pipe). What the pipe does not take stays queued, and the loop
// writes it out as the pipe has room. The loop's thread only.
class WorkerOutput {
 public:
  explicit WorkerOutput(int fd) : fd_(fd) {}

  base::Status send(const Message& message) { return sendLine(message.Encode()); }
  // A message already encoded as its line (the line feed at its end is optional).
  base::Status sendLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (error_) return base::fail(*error_);
    queue_.append(line);
    queue_.push_back('\n');
    if (!stalled_ && queued() >= kTurnBatchBytes) (void)flush();
    return {};
  }

  // Writes what waits, as far as the pipe takes it; whether anything was written.
  bool flush() {
    if (queued() == 0 || error_) return false;
    auto n = writeSome();
    if (n && *n < queued()) stalled_ = true;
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
    return true;
  }

  // Bytes wait to be written.
  bool pending() const { return queued() > 0 && !error_; }
  // Bytes wait that the pipe has refused already.
  bool busy() const { return stalled_ && queued() > 0 && !error_; }
  bool full() const { return queued() >= kOutputBound && !error_; }

 private:
  size_t queued() const { return queue_.size() - head_; }

  // One write; 0 when the pipe is full. A failure is kept: every later send fails with it.
  base::Result<size_t> writeSome() {
    for (;;) {
      ssize_t n = ::write(fd_, queue_.data() + head_, queued());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      error_ = base::Error::fromErrno("write", "", errno);
      queue_.clear();
      head_ = 0;
      return base::fail(*error_);
    }
  }

  const int fd_;
  std::string queue_;  // from head_ on, bytes still to write
  size_t head_ = 0;
  std::optional<base::Error> error_;
  bool stalled_ = false;  // the last write did not take all it was given
};

// The worker's event loop: the agent's lines read as they come, the requests on one HTTP loop,
// the output written as the pipe takes it. One thread.
class WorkerLoop {
 public:
  WorkerLoop(const base::Context& ctx, const WorkerRole& role, WorkerExecutor& executor, LineReader& reader,
             int inFd, int outFd)
      : ctx_(ctx),
        role_(role),
        executor_(executor),
        reader_(reader),
        inFd_(inFd),
        outFd_(outFd),
        out_(outFd) {
    output_.busy = [this] { return out_.busy(); };
    output_.full = [this] { return out_.full(); };
    output_.writeNow = [this] { (void)out_.flush(); };
  }

  // Until the input ends (nothing), a message is refused or ctx ends (the reason); then the
  // running requests are cancelled and given a short while to end and be written. An exception
  // that escapes the loop's work ends it like a refused message.
  base::Status run() {
    base::Status result;
    if (!base::runGuarded(nullptr, "", "", [&] { result = serve(); }))
      result = base::fail("worker loop failed");
    shutdown();
    return result;
  }

 private:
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
                     {out_.pending() ? outFd_ : -1, POLLOUT, 0},
                     {ctx_.fd(), POLLIN, 0}};
    if (!loop_.wait(fds, limit)) fds[0].revents = POLLIN;  // the read tells what is wrong
    loop_.perform();
    writeOut();
    settle();
    return reading && fds[0].revents != 0;
  }

  void writeOut() {
    // Requests hold their pieces or pause their reads only while the output is busy or full.
    const bool holding = out_.busy() || out_.full();
    bool wrote = false;
    while (out_.flush()) wrote = true;
    if (!wrote || !holding) return;
    // What came while the written lines were waiting goes out now; paused reads continue.
    for (auto& [id, request] : running_) {
      if (request) request->drained();
    }
    while (out_.flush()) {
    }
  }

  // The worker's answer to a request it could not complete.
  void sendFailure(const std::string& requestID) {
    Message failed;
    failed.Type = std::string(protocol::msgtype::kRequestFailed);
    failed.RequestID = requestID;
    failed.Failure = protocol::RequestFailure{"worker_error", std::string(role_.failureMessage), true};
    (void)out_.send(failed);
  }

  // Requests that have ended leave the table (outside any of their own calls).
  void settle() {
    const bool wasBusy = !running_.empty();
    while (!ended_.empty()) {
      auto [id, result] = std::move(ended_.front());
      ended_.pop_front();
      if (!result && !result.error().isCanceled()) sendFailure(id);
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

  // One line, decoded once. Each copy of a long request goes as soon as the next one is made: the
  // line's buffer once the document is built, the document once the message is read. (A worker
  // reads no response_end, whose usage DecodeMessage reads again from the text.)
  base::Status handle(std::string_view line) {
    Message message;
    {
      base::json::Json document = TOVREL_TRY(base::json::parse(line));
      reader_.releaseLast();
      message = TOVREL_TRY(Message::fromJson(document));
    }
    TOVREL_TRYV(message.Validate());
    if (message.Type == protocol::msgtype::kRunRequest) {
      startRequest(std::move(message));
    } else if (message.Type == protocol::msgtype::kCancelRequest) {
      auto it = running_.find(message.RequestID);
      if (it != running_.end() && it->second) it->second->cancel(base::Error::canceled());
    } else {
      return base::fail(std::string(role_.refusedTypePrefix) + base::quote(message.Type));
    }
    return {};
  }

  void startRequest(Message message) {
    const std::string id = message.RequestID;
    auto [it, fresh] = running_.try_emplace(id);
    if (!fresh) return;  // a repeated id while the first runs: dropped without a reply
    auto started = executor_.Start(loop_, std::move(message), sink_, output_,
                                   [this, id](base::Status st) { ended_.emplace_back(id, std::move(st)); });
    if (!started) {
      ended_.emplace_back(id, base::fail(started.error()));
      return;
    }
    it->second = std::move(*started);
  }

  void shutdown() {
    for (auto& [id, request] : running_) {
      if (request) request->cancel(base::Error::canceled());
    }
    const auto until = base::Clock::now() + kRequestEndGrace;
    for (;;) {
      writeOut();
      settle();
      const auto now = base::Clock::now();
      if ((running_.empty() && !out_.pending()) || now >= until) break;
      step(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1),
           false);
    }
    running_.clear();  // what is left is aborted
  }

  const base::Context& ctx_;
  const WorkerRole& role_;
  WorkerExecutor& executor_;
  LineReader& reader_;
  const int inFd_, outFd_;
  WorkerOutput out_;
  RelayOutput output_;
  const ResponseSink sink_{[this](const Message& m) { return out_.send(m); },
                           [this](SharedResponse&& r) { return out_.sendLine(r.line); }};
  base::HttpLoop loop_;
  std::deque<std::pair<std::string, base::Status>> ended_;  // requests that have ended
  base::Clock::time_point lastTrim_{};
  bool trimDue_ = false;
  // Last: the requests use the loop, the sink and the output above until they are gone.
  std::map<std::string, std::unique_ptr<LoopRequest>> running_;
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

// The process's own settings before anything else: hardened, and large allocations mapped apart.
base::Status enterWorkerProcess() {
  TOVREL_TRYV(hardenWorkerProcess());
  ::mallopt(M_MMAP_THRESHOLD, kMappedAllocationBytes);
  ::mallopt(M_TRIM_THRESHOLD, kHeapTrimBytes);
  return {};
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
  std::shared_ptr<WorkerExecutor> served = std::move(*executor);

  auto run = [&]() -> base::Status {
    TOVREL_TRYV(checkReady(ctx, role, bootstrap.Config, *served));
    WorkerHello hello{protocol::kProtocolVersion, std::string(role.securityLevel),
                      std::string(role.executionVariant), served->PublicKey()};
    TOVREL_TRYV(writeLine(outFd, hello.Encode(), base::Context::background()));
    NonBlocking input(inFd);
    NonBlocking output(outFd);
    return WorkerLoop(ctx, role, *served, reader, inFd, outFd).run();
  };
  base::Status result = run();
  (void)served->Close();
  return result;
}

base::Status RunManagedWorkerMain(const base::Context& ctx, int inFd, int outFd) {
  TOVREL_TRYV(enterWorkerProcess());
  return serveWorkerProcess(ctx, WorkerKind::kManaged, inFd, outFd, managedWorkerExecutor);
}

base::Status RunConnectedWorkerMain(const base::Context& ctx, int inFd, int outFd) {
  TOVREL_TRYV(enterWorkerProcess());
  return serveWorkerProcess(ctx, WorkerKind::kConnected, inFd, outFd, connectedWorkerExecutor);
}

}  // namespace tovrel::provider
