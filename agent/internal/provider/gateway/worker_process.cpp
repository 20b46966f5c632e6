#include "agent/internal/provider/gateway/worker_process.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <optional>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/text.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/gateway/read_block_pool.h"
#include "agent/internal/provider/workerproto/worker_protocol_scan.h"

namespace tovrel::provider {

namespace {

using protocol::Message;
namespace msgtype = protocol::msgtype;
namespace net = boost::asio;

constexpr int kWorkerPipeBytes = 1 << 20;

// The worker's output is read into blocks of this size, taken again from a pool: a line that lies
// whole in a block is handed on as a view into it, and a block that is freed and allocated anew
// for each read would go back to the system and fault in again.
constexpr size_t kBlockBytes = size_t{1} << 20;
// A block with less room than this left takes no further read; its partial line moves to a
// fresh block.
constexpr size_t kMinReadRoom = size_t{64} << 10;
constexpr size_t kPooledBlocks = 16;

bool endsRequest(std::string_view type) {
  return type == msgtype::kResponseEnd || type == msgtype::kRequestFailed;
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

Message cancelMessage(const std::string& requestID) {
  Message cancel;
  cancel.Type = std::string(msgtype::kCancelRequest);
  cancel.RequestID = requestID;
  cancel.Cancel = protocol::CancelRequest{"agent_context_cancelled"};
  return cancel;
}

using Block = ReadBlockPool::Block;

}  // namespace

std::vector<std::string> managedWorkerEnvironment() {
  return workerEnvironment(workerRole(WorkerKind::kManaged));
}

std::vector<std::string> connectedWorkerEnvironment() {
  return workerEnvironment(workerRole(WorkerKind::kConnected));
}

// What the loop's handlers share with the executor: the pipes, the requests in flight and why
// the worker stopped. Fields marked "loop" are used on the loop's thread only.
struct WorkerProcessExecutor::Core : std::enable_shared_from_this<WorkerProcessExecutor::Core> {
  // One request in flight (loop).
  struct Call {
    std::string id;
    ResponseSink send;
    std::function<void(base::Status)> done;
  };
  struct LineOut {
    std::shared_ptr<const std::string> text;  // without its line feed
    std::string requestID;                    // of the run_request it holds; empty for a cancel_request
  };

  Core(const WorkerRole& r, base::Process p, std::shared_ptr<base::EventLoop> l)
      : role(r),
        process(std::make_shared<base::Process>(std::move(p))),
        loop(std::move(l)),
        in(loop->context()),
        out(loop->context()) {
    std::tie(stopped, stop) = base::Context::withCancel(base::Context::background());
  }

  const WorkerRole& role;
  std::shared_ptr<base::Process> process;  // signalled from any thread; waited for by Close only
  std::shared_ptr<base::EventLoop> loop;
  net::posix::stream_descriptor in;   // loop: the worker's input
  net::posix::stream_descriptor out;  // loop: the worker's output
  std::shared_ptr<ReadBlockPool> pool = std::make_shared<ReadBlockPool>(kBlockBytes, kPooledBlocks);

  // Ends when the reader has stopped (the proxy's "done").
  base::Context stopped;
  base::CancelFunc stop;
  mutable std::mutex errMu;
  std::optional<base::Error> terminalErr;  // guarded by errMu
  std::once_flag finishOnce;

  std::map<std::string, std::shared_ptr<Call>, std::less<>> pending;  // loop

  // loop: the read block and the bytes in it not yet taken
  std::shared_ptr<Block> block;
  size_t start = 0;    // first byte not yet taken
  size_t end = 0;      // end of the bytes read
  size_t scanned = 0;  // bytes from start known to hold no line feed
  bool reading = false;
  bool paused = false;
  bool readEnded = false;

  // loop: the lines waiting to be written to the worker
  std::deque<LineOut> writes;
  size_t writeOffset = 0;
  bool writing = false;
  std::optional<base::Error> writeFailed;

  base::Error prefixed(std::string_view what, const base::Error& cause) const {
    return base::Error::wrap(std::string(role.name) + " " + std::string(what), cause);
  }

  // Any thread, once: records why the worker stopped, kills it and fails what waits for it.
  void finish(base::Error error) {
    std::call_once(finishOnce, [&] {
      {
        std::lock_guard lock(errMu);
        terminalErr = std::move(error);
      }
      // A worker whose output is no longer read must not go on serving requests.
      process->kill();
      stop();
      loop->post([self = shared_from_this()] { self->failAll(); });
    });
  }
  base::Error stoppedError() const {
    std::lock_guard lock(errMu);
    if (terminalErr) return *terminalErr;
    return base::Error(std::string(role.name) + " stopped");
  }
  void failAll() {
    auto calls = std::move(pending);
    pending.clear();
    for (auto& [id, call] : calls) call->done(base::fail(stoppedError()));
  }

  // ---- requests (loop) ----
  CancelCall execute(std::string requestID, std::shared_ptr<const std::string> line, ResponseSink send,
                     std::function<void(base::Status)> done) {
    if (stopped.done()) {
      done(base::fail(stoppedError()));
      return [](base::Error) {};
    }
    if (pending.contains(requestID)) {
      done(base::fail(std::string(role.name) + " request already exists"));
      return [](base::Error) {};
    }
    auto call = std::make_shared<Call>(Call{requestID, std::move(send), std::move(done)});
    pending.emplace(requestID, call);
    writeLine(std::move(line), std::move(requestID));
    return [weak = weak_from_this(), weakCall = std::weak_ptr<Call>(call)](base::Error why) {
      auto self = weak.lock();
      auto c = weakCall.lock();
      if (self && c) self->cancelCall(c, std::move(why));
    };
  }
  bool isPending(const std::shared_ptr<Call>& call) const {
    auto it = pending.find(call->id);
    return it != pending.end() && it->second == call;
  }
  void endCall(const std::shared_ptr<Call>& call, base::Status result) {
    if (!isPending(call)) return;
    pending.erase(call->id);
    call->done(std::move(result));
  }
  // The worker is told to stop the request; nothing more of it is handed on.
  void cancelCall(const std::shared_ptr<Call>& call, base::Error why) {
    if (!isPending(call)) return;
    pending.erase(call->id);
    writeLine(cancelMessage(call->id).Encode(), {});
    call->done(base::fail(std::move(why)));
  }

  // ---- writing (loop) ----
  void writeLine(std::string text, std::string requestID) {
    writeLine(std::make_shared<const std::string>(std::move(text)), std::move(requestID));
  }
  // The text, shared with its sender (a run_request as the gateway sent it), is let go of once
  // it is written.
  void writeLine(std::shared_ptr<const std::string> text, std::string requestID) {
    if (writeFailed) {
      failWrite(requestID, *writeFailed);
      return;
    }
    writes.push_back(LineOut{std::move(text), std::move(requestID)});
    if (!writing) writeSome();
  }
  void writeSome() {
    static const char kFeed = '\n';
    writing = true;
    while (!writes.empty()) {
      auto& line = writes.front();
      const std::string& text = *line.text;
      const size_t total = text.size() + 1;
      iovec parts[2];
      int count = 0;
      if (writeOffset < text.size()) {
        parts[count++] = {const_cast<char*>(text.data()) + writeOffset, text.size() - writeOffset};
      }
      parts[count++] = {const_cast<char*>(&kFeed), 1};
      ssize_t n = ::writev(in.native_handle(), parts, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          in.async_wait(net::posix::stream_descriptor::wait_write,
                        [self = shared_from_this()](const boost::system::error_code& ec) {
                          if (ec) {
                            self->failWrites(base::Error("write: file already closed"));
                            return;
                          }
                          self->writeSome();
                        });
          return;
        }
        failWrites(base::Error::fromErrno("write", "", errno));
        return;
      }
      writeOffset += static_cast<size_t>(n);
      if (writeOffset == total) {
        writes.pop_front();
        writeOffset = 0;
      }
    }
    writing = false;
  }
  // Every line still to write fails, and so does every later one.
  void failWrites(base::Error err) {
    writing = false;
    if (!writeFailed) writeFailed = err;
    auto lines = std::move(writes);
    writes.clear();
    writeOffset = 0;
    for (auto& line : lines) failWrite(line.requestID, err);
  }
  void failWrite(const std::string& requestID, const base::Error& err) {
    if (requestID.empty()) return;  // a worker that is gone has nothing to cancel
    auto it = pending.find(requestID);
    if (it == pending.end()) return;
    auto call = it->second;
    if (stopped.done()) return endCall(call, base::fail(stoppedError()));
    endCall(call, base::fail(base::Error::wrap("write " + std::string(role.name) + " message", err)));
  }
  void closeInput() {
    boost::system::error_code ignored;
    in.close(ignored);
    out.close(ignored);
    failWrites(base::Error("write: file already closed"));
  }

  // ---- reading (loop) ----
  void readMore() {
    if (readEnded || paused || reading) return;
    if (!block) {
      block = pool->take(kBlockBytes);
      start = end = scanned = 0;
    }
    if (start == end && block.use_count() == 1) start = end = scanned = 0;
    if (block->size - end < kMinReadRoom) {
      // The bytes before start may still be written out from this block: the partial line moves.
      const size_t partial = end - start;
      auto next = pool->take(std::max(kBlockBytes, 2 * partial + kMinReadRoom));
      std::memcpy(next->bytes.get(), block->bytes.get() + start, partial);
      block = std::move(next);
      start = 0;
      end = partial;
    }
    reading = true;
    out.async_read_some(
        net::buffer(block->bytes.get() + end, block->size - end),
        [self = shared_from_this()](const boost::system::error_code& ec, size_t n) { self->onRead(ec, n); });
  }
  void onRead(const boost::system::error_code& ec, size_t n) {
    reading = false;
    if (readEnded) return;
    if (ec) {
      readEnded = true;
      if (ec == net::error::eof) {
        finish(prefixed("stopped", base::Error(end == start ? "EOF" : "unexpected EOF")));
      } else if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) {
        finish(prefixed("stopped", base::Error("read: file already closed")));
      } else {
        finish(prefixed("stopped", base::Error::fromErrno("read", "", ec.value())));
      }
      return;
    }
    end += n;
    takeLines();
    readMore();
  }
  void takeLines() {
    std::shared_ptr<Call> last;
    for (;;) {
      char* bytes = block->bytes.get();
      const size_t unscanned = end - start - scanned;
      const void* nl = unscanned > 0 ? std::memchr(bytes + start + scanned, '\n', unscanned) : nullptr;
      if (nl == nullptr) {
        scanned = end - start;
        if (scanned > kMaxWorkerOutputLineBytes) return stopOnLongLine();
        break;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - bytes);
      const size_t begin = start;
      start = at + 1;
      scanned = 0;
      if (at == begin) continue;  // empty line
      if (at - begin > kMaxWorkerOutputLineBytes) return stopOnLongLine();
      if (!takeLine(std::string_view(bytes + begin, at - begin), last)) return;
    }
    // The receiver of the last answer may want the reading to wait (its connection's backlog).
    if (last && !readEnded) {
      paused = last->send.pause([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->loop->post([self] {
            self->paused = false;
            self->readMore();
          });
        }
      });
    }
  }
  void stopOnLongLine() {
    readEnded = true;
    finish(prefixed("stopped",
                    base::Error("line exceeds " + std::to_string(kMaxWorkerOutputLineBytes) + " bytes")));
  }
  // One line of the worker; false when it stopped the reading.
  bool takeLine(std::string_view line, std::shared_ptr<Call>& last) {
    // The chunks are checked where they lie and handed on as they are.
    if (auto chunk = scanResponseChunkLine(line)) {
      auto it = pending.find(chunk->requestID);
      if (it == pending.end()) return true;  // ended, or never sent
      auto call = it->second;
      last = call;
      auto sent = call->send.sendChunkLine(SharedResponse{msgtype::kResponseChunk, chunk->requestID, block,
                                                          std::string_view(line.data(), line.size() + 1)});
      if (!sent) {
        // Nobody takes the rest of this answer: the worker can stop the engine call.
        pending.erase(call->id);
        writeLine(cancelMessage(call->id).Encode(), {});
        call->done(std::move(sent));
      }
      return true;
    }
    auto message = protocol::DecodeMessage(line);
    if (!message) {
      readEnded = true;
      finish(prefixed("stopped", message.error()));
      return false;
    }
    if (auto valid = message->Validate(); !valid) {
      readEnded = true;
      finish(prefixed("protocol error", valid.error()));
      return false;
    }
    // Only answers may come back: anything else would reach the gateway as if the node sent it.
    if (!isResponseType(message->Type)) {
      readEnded = true;
      finish(prefixed("protocol error",
                      base::Error("worker sent disallowed message type " + base::quote(message->Type))));
      return false;
    }
    auto it = pending.find(message->RequestID);
    if (it == pending.end()) return true;  // ended, or never sent
    auto call = it->second;
    last = call;
    const bool ends = endsRequest(message->Type);
    auto sent = call->send.send(*message);
    if (!sent) {
      pending.erase(call->id);
      if (!ends) writeLine(cancelMessage(call->id).Encode(), {});
      call->done(std::move(sent));
      return true;
    }
    if (ends) endCall(call, {});
    return true;
  }
};

WorkerProcessExecutor::WorkerProcessExecutor(const WorkerRole& role, base::Process process,
                                             std::shared_ptr<base::EventLoop> loop)
    : role_(role), loop_(std::move(loop)), pid_(process.pid()) {
  core_ = std::make_shared<Core>(role_, std::move(process), loop_);
}

WorkerProcessExecutor::~WorkerProcessExecutor() { (void)Close(); }

ExecutionEnvironment::CancelCall WorkerProcessExecutor::Start(const IncomingRequest& request,
                                                              ResponseSink send,
                                                              std::function<void(base::Status)> done) {
  return core_->execute(request.routing().RequestID, request.text(), std::move(send), std::move(done));
}

base::Context WorkerProcessExecutor::Stopped() const { return core_->stopped; }

base::Error WorkerProcessExecutor::StoppedReason() const { return core_->stoppedError(); }

base::Status WorkerProcessExecutor::Close() {
  base::Status result;
  std::call_once(closeOnce_, [&] {
    killOnEnd_.reset();
    core_->finish(base::Error(std::string(role_.name) + " stopped"));  // kills it and fails every waiter
    if (loop_->inLoop()) {
      core_->closeInput();
    } else {
      std::promise<void> closed;
      loop_->post([core = core_, &closed] {
        core->closeInput();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    auto status = core_->process->wait(base::Context::background());
    if (!status) {
      result = base::fail(status.error());
    } else if (!status->success()) {
      result = base::fail(status->describe());
    }
  });
  return result;
}

base::Result<std::shared_ptr<WorkerProcessExecutor>> startWorkerProcess(
    const base::Context& ctx, WorkerKind kind, const std::string& executablePath,
    const WorkerBackendConfig& config, const WorkerStartTiming& timing,
    std::shared_ptr<base::EventLoop> loop) {
  const WorkerRole& role = workerRole(kind);
  const std::string name(role.name);
  if (executablePath.empty()) return base::fail(name + " executable is required");
  if (ctx.done()) return base::fail(ctx.errOrCanceled());
  // A worker that died must show as a failed write, not end the agent with SIGPIPE.
  base::ignoreSigpipe();
  if (!loop) {
    auto made = base::EventLoop::create();
    if (!made) return base::failWrap("start " + name, made.error());
    loop = std::move(*made);
  }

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

  std::shared_ptr<WorkerProcessExecutor> worker(
      new WorkerProcessExecutor(role, std::move(*process), std::move(loop)));
  auto& core = *worker->core_;
  worker->killOnEnd_ = ctx.onDone([process = core.process] { process->kill(); });
  // From here on a failure kills the worker and collects it (the executor's Close).
  auto abandon = [&worker](base::Error error) -> base::Result<std::shared_ptr<WorkerProcessExecutor>> {
    (void)worker->Close();
    return std::unexpected(std::move(error));
  };

  WorkerBootstrap bootstrap;
  bootstrap.Config = config;
  std::string line = bootstrap.Encode(kind);
  base::secureZero(bootstrap.Config.BackendAPIKey);
  auto written = writeLine(core.process->stdinPipe().get(), line, ctx);
  base::secureZero(line);
  if (!written) {
    if (ctx.done()) return abandon(ctx.errOrCanceled());
    return abandon(base::Error::wrap("configure " + name, written.error()));
  }

  base::Result<std::string_view> helloLine = std::string_view();
  std::string helloText;
  {
    // The worker writes nothing after its hello before it has a request, so the reader's
    // buffer holds nothing more when the loop takes the pipe over.
    LineReader reader(core.process->stdoutPipe().get(), kMaxWorkerOutputLineBytes);
    auto [helloCtx, cancelHello] = base::Context::withTimeout(ctx, timing.HelloTimeout);
    helloLine = reader.readLine(helloCtx);
    cancelHello();
    if (helloLine) helloText = std::string(*helloLine);
  }
  if (!helloLine) {
    if (ctx.done()) return abandon(ctx.errOrCanceled());
    if (helloLine.error().isDeadlineExceeded()) return abandon(base::Error(name + " startup timed out"));
    return abandon(base::Error::wrap("read " + name + " identity", helloLine.error()));
  }
  auto hello = WorkerHello::Decode(helloText);
  if (!hello) return abandon(base::Error::wrap("read " + name + " identity", hello.error()));
  if (hello->ProtocolVersion != protocol::kProtocolVersion || hello->SecurityLevel != role.securityLevel ||
      hello->ExecutionVariant != role.executionVariant ||
      hello->PublicKey.size() != protocol::kPublicKeyBytes) {
    return abandon(base::Error(name + " returned an invalid identity"));
  }
  worker->publicKey_ = std::move(hello->PublicKey);
  // The loop takes both pipes over and reads the worker's output from now on.
  std::promise<void> attached;
  worker->loop_->post([core = worker->core_, &attached] {
    boost::system::error_code ignored;
    core->in.assign(core->process->stdinPipe().release(), ignored);
    core->out.assign(core->process->stdoutPipe().release(), ignored);
    core->readMore();
    attached.set_value();
  });
  attached.get_future().wait();
  return worker;
}

base::Result<std::shared_ptr<WorkerProcessExecutor>> startManagedWorkerProcess(
    const base::Context& ctx, const std::string& executablePath, const std::string& backendURL,
    const std::string& backendAPIKey, const std::string& backendModel,
    const std::vector<std::string>& capabilities, const WorkerStartTiming& timing,
    std::shared_ptr<base::EventLoop> loop) {
  WorkerBackendConfig config{backendURL, backendAPIKey, backendModel, capabilities, false};
  auto started =
      startWorkerProcess(ctx, WorkerKind::kManaged, executablePath, config, timing, std::move(loop));
  base::secureZero(config.BackendAPIKey);
  return started;
}

base::Result<std::shared_ptr<WorkerProcessExecutor>> startConnectedWorkerProcess(
    const base::Context& ctx, const std::string& executablePath, const std::string& backendURL,
    const std::string& backendAPIKey, const std::string& backendModel,
    const std::vector<std::string>& capabilities, bool compatibilityVerified, const WorkerStartTiming& timing,
    std::shared_ptr<base::EventLoop> loop) {
  WorkerBackendConfig config{backendURL, backendAPIKey, backendModel, capabilities, compatibilityVerified};
  auto started =
      startWorkerProcess(ctx, WorkerKind::kConnected, executablePath, config, timing, std::move(loop));
  base::secureZero(config.BackendAPIKey);
  return started;
}

}  // namespace tovrel::provider
