// Runner: the node's WebSocket session with the service's gateway for one sharing runtime. It
// announces one model offer, waits for the gateway's admission, sends heartbeats, serves run
// requests through an ExecutionEnvironment and reconnects with back-off until its context ends,
// the gateway refuses the node or asks for an update. A session's reading, heartbeats, request
// slots, deadlines and relaying run on the executor's event loop, with no thread per request. Run is called
// once, on the caller's task; Snapshot and StatusChanged may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/event_loop.h"
#include "agent/internal/base/log.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/provider/gateway/execution_environment.h"
#include "agent/internal/provider/gateway/runner_errors.h"
#include "agent/internal/provider/gateway/runner_status.h"

namespace tovrel::provider {

// The session's waits. The defaults are the product's; tests shorten them.
struct RunnerTiming {
  base::Clock::duration ReadyTimeout = std::chrono::seconds(10);
  base::Clock::duration WelcomeTimeout = std::chrono::seconds(10);
  // The dial with its TLS and WebSocket handshakes; past it the attempt is a failed dial.
  base::Clock::duration DialTimeout = std::chrono::seconds(30);
  base::Clock::duration AdmissionTimeout = std::chrono::seconds(130);
  base::Clock::duration InitialBackoff = std::chrono::seconds(1);
  base::Clock::duration MaxBackoff = std::chrono::seconds(30);
  // An attempt that lasted this long is followed by InitialBackoff again.
  base::Clock::duration BackoffResetAfter = std::chrono::seconds(30);
  // How long a stopping run waits for the close handshake before the session is torn down.
  base::Clock::duration StopGrace = std::chrono::seconds(2);
};

struct RunnerConfig {
  std::string GatewayURL;
  std::string ProviderToken;  // the node token; sent only in the Authorization header
  std::string NodeID;
  std::string DeviceName;
  std::string RunnerVersion;
  std::string ModelID;
  std::string PersonalAlias;  // empty: shared with everyone
  std::string DisplayName;
  std::string ArtifactSHA256;
  std::string BackendModel;
  std::string RuntimeVersion;
  std::string BackendSHA256;
  std::string BackendTreeSHA256;
  std::vector<std::string> Capabilities;
  int64_t ContextSize = 0;
  int64_t MaxConcurrency = 0;
  std::shared_ptr<base::Logger> Logger;
  std::shared_ptr<ExecutionEnvironment> Executor;

  // Not settings of the product: shortened waits, certificates trusted besides the system store
  // (a PEM file, for loopback test gateways), and the status clock (empty: the wall clock).
  RunnerTiming Timing;
  std::string ExtraCAFile;
  RunnerStatusStore::Now StatusClock;
};

class Runner {
 public:
  // Checks and defaults the configuration; no network activity.
  friend base::Result<std::unique_ptr<Runner>> NewRunner(RunnerConfig config);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Serves until the context ends (nothing), the gateway asks for an update (an error wrapping
  // ErrRunnerUpdateRequired), the gateway refuses the node (an agent error), the executor is
  // not ready ("backend is not ready: ..."), or the run fails (Fail; also when the executor can
  // serve no more, with its reason). Ends its requests, then closes the executor, before it
  // returns. Called once.
  base::Status Run(const base::Context& ctx);

  // Ends the run as a failure, from any thread (the first call counts; before Run, Run ends at
  // once): every request in flight ends with its request_failed ("worker_error", counted as
  // failed), no further gateway message is taken, then the session closes as on the end of Run's
  // context, and Run returns why. After the end of Run's context it changes nothing.
  void Fail(base::Error why);

  // Raised after every status change (several changes may share one signal).
  const base::ChangeSignal& StatusChanged() const { return status_.changed(); }
  RunnerStatus Snapshot() const { return status_.snapshot(); }

 private:
  struct Session;
  struct Request;
  struct Ending;

  explicit Runner(RunnerConfig config);
  base::Status connectOnce(const base::Context& ctx, const std::shared_ptr<base::EventLoop>& loop);
  // The text may be taken (a run_request's goes on to the executor).
  void onMessage(const std::shared_ptr<Session>& session, std::string& text);
  void heartbeatTick(const std::shared_ptr<Session>& session, base::Clock::duration interval);
  void start(const std::shared_ptr<Session>& session, const IncomingRequest& incoming);
  ResponseSink loopSender(const std::shared_ptr<Session>& session, const std::shared_ptr<Request>& request);
  void requestDone(const std::shared_ptr<Session>& session, const std::shared_ptr<Request>& request,
                   const base::Status& result);
  void requestStarted();
  void requestEnded(bool served, bool failed);
  protocol::Message hello() const;

  RunnerConfig config_;
  std::shared_ptr<ExecutionEnvironment> executor_;
  std::string securityLevel_;
  std::string executionVariant_;
  RunnerStatusStore status_;
  std::atomic<int64_t> active_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> started_{false};
  std::shared_ptr<Ending> ending_;  // how a failure ends the run
};

base::Result<std::unique_ptr<Runner>> NewRunner(RunnerConfig config);

}  // namespace tovrel::provider
