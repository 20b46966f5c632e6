// WorkerProcessExecutor: the agent's side of one worker process, the ExecutionEnvironment that
// the gateway session hands its run requests to. It starts the agent's own executable in a
// worker role, sends the bootstrap, takes the worker's hello (its payload public key), writes
// each request to the worker and hands the worker's answers back to the request. Both pipes are
// served on one event loop (its own, or the one given at the start), which the gateway session
// shares: each answer line goes from the pipe's read buffer to the session on the loop's thread.
// A worker lives as long as its runtime: it is killed when the start context ends, when it is
// closed, or when it breaks the protocol, and it is never restarted; every request after that
// fails with the reason it stopped, and Stopped tells the gateway session, which ends the run. Starting one
// makes writes to closed pipes fail with EPIPE in the whole process (as the agent's main does). All methods
// are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/event_loop.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/provider/gateway/execution_environment.h"
#include "agent/internal/provider/workerproto/worker_protocol.h"

namespace tovrel::provider {

// The start's wait; the default is the product's, tests shorten it.
struct WorkerStartTiming {
  base::Clock::duration HelloTimeout = std::chrono::seconds(15);
};

class WorkerProcessExecutor : public ExecutionEnvironment {
 public:
  ~WorkerProcessExecutor() override;
  WorkerProcessExecutor(const WorkerProcessExecutor&) = delete;
  WorkerProcessExecutor& operator=(const WorkerProcessExecutor&) = delete;

  // Stops the worker (closes its input, kills it, waits for it); the first call returns the
  // wait's result ("signal: killed" for a killed worker), later calls nothing.
  base::Status Close() override;
  std::string ExecutionVariant() const override { return std::string(role_.executionVariant); }
  std::string PublicKey() const override { return publicKey_; }
  base::Status Ready(const base::Context&) override { return {}; }
  std::string SecurityLevel() const override { return std::string(role_.securityLevel); }
  std::shared_ptr<base::EventLoop> Loop() const override { return loop_; }
  // Ends when the worker has stopped: it exited, its output could not be read, it broke the
  // protocol (it is killed then), or it was closed; the reason is the error every request then
  // gets ("managed worker stopped: EOF", "managed worker protocol error: ...").
  base::Context Stopped() const override;
  base::Error StoppedReason() const override;
  // Writes the request's text to the worker as it is (the session's copy, let go of once written)
  // and hands each of the worker's messages for it to send (the chunks to send.sendChunkLine as
  // their checked lines, as they lie in the read buffer; the rest as records) until response_end
  // or request_failed (done gets nothing), a failure of send (the worker is told to cancel; done
  // gets send's error), or the worker's stop (its reason). The cancel handle sends cancel_request
  // to the worker.
  CancelCall Start(const IncomingRequest& request, ResponseSink send,
                   std::function<void(base::Status)> done) override;

  // The worker's process id (for supervision and tests).
  pid_t pid() const { return pid_; }

  struct Core;

 private:
  friend base::Result<std::shared_ptr<WorkerProcessExecutor>> startWorkerProcess(
      const base::Context&, WorkerKind, const std::string&, const WorkerBackendConfig&,
      const WorkerStartTiming&, std::shared_ptr<base::EventLoop>);

  WorkerProcessExecutor(const WorkerRole& role, base::Process process, std::shared_ptr<base::EventLoop> loop);

  const WorkerRole& role_;
  std::shared_ptr<base::EventLoop> loop_;
  std::shared_ptr<Core> core_;  // what the loop's handlers share with the executor
  pid_t pid_;
  std::string publicKey_;
  base::DoneCallback killOnEnd_;  // kills the worker when the start context ends
  std::once_flag closeOnce_;
};

// Starts the agent's executable (executablePath, run with no arguments) as the managed worker in
// front of the engine at backendURL, and waits for its hello. Its pipes are served on loop (empty:
// a loop of the executor's own). The worker is killed when ctx
// ends. Errors: "managed worker executable is required", "start managed worker: ...",
// "configure managed worker: ...", "managed worker startup timed out", "read managed worker
// identity: ...", "managed worker returned an invalid identity", or ctx's error.
base::Result<std::shared_ptr<WorkerProcessExecutor>> startManagedWorkerProcess(
    const base::Context& ctx, const std::string& executablePath, const std::string& backendURL,
    const std::string& backendAPIKey, const std::string& backendModel,
    const std::vector<std::string>& capabilities, const WorkerStartTiming& timing = {},
    std::shared_ptr<base::EventLoop> loop = nullptr);

// The same for the connected worker in front of a person's own endpoint, with the texts saying
// "connected worker"; compatibilityVerified tells the worker that the endpoint passed its probe.
base::Result<std::shared_ptr<WorkerProcessExecutor>> startConnectedWorkerProcess(
    const base::Context& ctx, const std::string& executablePath, const std::string& backendURL,
    const std::string& backendAPIKey, const std::string& backendModel,
    const std::vector<std::string>& capabilities, bool compatibilityVerified,
    const WorkerStartTiming& timing = {}, std::shared_ptr<base::EventLoop> loop = nullptr);

base::Result<std::shared_ptr<WorkerProcessExecutor>> startWorkerProcess(
    const base::Context& ctx, WorkerKind kind, const std::string& executablePath,
    const WorkerBackendConfig& config, const WorkerStartTiming& timing,
    std::shared_ptr<base::EventLoop> loop = nullptr);

// The worker's environment: the agent's own, in its order, without the control token and the
// worker flags, then the role's flag set to "1".
std::vector<std::string> managedWorkerEnvironment();
std::vector<std::string> connectedWorkerEnvironment();

}  // namespace tovrel::provider
