#include "agent/internal/provider/gateway/runner.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/gateway/reconnect_backoff.h"
#include "agent/internal/provider/gateway/websocket_conn.h"

namespace tovrel::provider {

using base::Clock;
using base::Context;
using base::Error;
using base::Result;
using base::Status;
using protocol::Message;

namespace {

// Limit of the close handshakes that refuse a message the session cannot read.
constexpr auto kProtocolCloseLimit = std::chrono::seconds(5);
// How long a heartbeat that could not be sent leaves the read task to end the session: more than
// a close handshake may take.
constexpr auto kHeartbeatFailureGrace = kProtocolCloseLimit + std::chrono::seconds(1);
constexpr int64_t kMaxContextSize = 1'000'000;

bool blank(const std::string& s) { return base::trimSpace(s).empty(); }

bool isResponseType(std::string_view type) {
  namespace t = protocol::msgtype;
  return type == t::kResponseStart || type == t::kResponseChunk || type == t::kResponseEnd ||
         type == t::kRequestFailed;
}

int64_t unixMillis(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Durations as a person reads them in a log line: "250ms", "4s", "1m30s".
std::string durationText(Clock::duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  auto whole = ms / 1000;
  auto rest = ms % 1000;
  std::string seconds = std::to_string(whole % 60);
  if (rest != 0) {
    std::string frac = std::to_string(rest + 1000).substr(1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    seconds += "." + frac;
  }
  if (whole < 60) return seconds + "s";
  return std::to_string(whole / 60) + "m" + seconds + "s";
}

bool closedWithPolicyViolation(const Error& err, std::string* reason) {
  const auto* closed = err.find<WebSocketConn::PeerClosed>();
  if (closed == nullptr || closed->close.code != kClosePolicyViolation) return false;
  *reason = closed->close.reason;
  return true;
}

// One message from the gateway, decoded (not validated). A message that does not decode is
// refused with the close the protocol names for it.
Result<Message> readMessage(WebSocketConn& conn, const Context& ctx) {
  auto text = conn.read(ctx);
  if (!text) return base::fail(text.error());
  auto message = protocol::DecodeGatewayMessage(*text);
  if (!message) {
    if (const auto* why = message.error().find<protocol::MessageReadFailure>()) {
      conn.close(why->closeCode, why->closeReason, kProtocolCloseLimit);
    }
    return base::fail(message.error());
  }
  return message;
}

Message envelope(std::string_view type, std::string requestID = {}) {
  Message m;
  m.Type = std::string(type);
  m.RequestID = std::move(requestID);
  return m;
}

}  // namespace

// The session's request places, taken without waiting. (std::counting_semaphore's try_acquire
// may fail while a place is free, which would refuse a request that fits.)
class RequestSlots {
 public:
  explicit RequestSlots(int64_t count) : free_(count) {}
  bool tryTake() {
    int64_t n = free_.load();
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }
  void giveBack() { free_.fetch_add(1); }

 private:
  std::atomic<int64_t> free_;
};

// One connected session. Shared by the session's tasks and its request tasks, which may outlive
// it briefly.
struct Runner::Session {
  Session(std::shared_ptr<WebSocketConn> c, int64_t slotCount, std::string model)
      : conn(std::move(c)), modelID(std::move(model)), slots(slotCount) {}

  std::shared_ptr<WebSocketConn> conn;
  Context ctx;
  base::CancelFunc cancel;
  std::string modelID;  // what run requests must name

  std::mutex activeMu;
  std::unordered_map<std::string, base::CancelFunc> active;  // guarded by activeMu

  RequestSlots slots;
  std::atomic<bool> admissionReceived{false};

  // What connectOnce waits for: the admission and the two tasks' results.
  std::mutex eventsMu;
  std::condition_variable eventsCv;
  std::optional<protocol::AdmissionReady> admitted;  // guarded by eventsMu
  std::deque<Error> taskErrors;                      // guarded by eventsMu

  Status send(const Context& c, const Message& m) const { return conn->write(c, m.Encode() + "\n"); }

  void sendFailure(const std::string& requestID, const char* code, const char* message, bool retryable,
                   Clock::duration timeout) const {
    auto m = envelope(protocol::msgtype::kRequestFailed, requestID);
    m.Failure = protocol::RequestFailure{code, message, retryable};
    auto [c, done] = Context::withTimeout(Context::background(), timeout);
    (void)send(c, m);
    done();
  }

  void putAdmission(const protocol::AdmissionReady& a) {
    std::lock_guard lock(eventsMu);
    admitted = a;
    eventsCv.notify_all();
  }
  void putTaskError(Error e) {
    std::lock_guard lock(eventsMu);
    taskErrors.push_back(std::move(e));
    eventsCv.notify_all();
  }

  void cancelRequest(const std::string& id) {
    base::CancelFunc cancelFn;
    {
      std::lock_guard lock(activeMu);
      auto it = active.find(id);
      if (it == active.end()) return;
      cancelFn = it->second;
    }
    cancelFn();
  }
  void finish(const std::string& id) {
    base::CancelFunc cancelFn;
    {
      std::lock_guard lock(activeMu);
      auto it = active.find(id);
      if (it == active.end()) return;
      cancelFn = std::move(it->second);
      active.erase(it);
    }
    cancelFn();
  }
  void cancelAll() {
    std::lock_guard lock(activeMu);
    for (auto& [id, cancelFn] : active) cancelFn();
    active.clear();
  }
};

Result<std::unique_ptr<Runner>> Runner::create(RunnerConfig config) {
  if (blank(config.GatewayURL)) return base::fail("gateway URL is required");
  if (blank(config.ProviderToken)) return base::fail("provider token is required");
  if (blank(config.NodeID)) return base::fail("node ID is required");
  if (blank(config.ModelID)) return base::fail("model ID is required");
  if (!config.Executor) return base::fail("typed execution environment is required");
  auto security = config.Executor->SecurityLevel();
  auto variant = config.Executor->ExecutionVariant();
  if (auto ok = protocol::ValidateExecutionIdentity(security, variant); !ok) {
    return base::failWrap("execution environment", ok.error());
  }
  bool contextSizeValid = config.ContextSize >= 1 && config.ContextSize <= kMaxContextSize;
  if (security == protocol::kSecurityUnshielded) {
    if (!protocol::validRequestedPersonalAlias(config.PersonalAlias)) {
      return base::fail("connected endpoint requires a valid personal alias");
    }
    if (!contextSizeValid) return base::fail("connected endpoint requires a valid context size");
  } else if (!config.PersonalAlias.empty()) {
    if (!protocol::validRequestedPersonalAlias(config.PersonalAlias)) {
      return base::fail("a private model requires a valid personal alias");
    }
    if (!contextSizeValid) return base::fail("a private model requires a valid context size");
  }
  if (config.NodeID.size() > protocol::kMaxNodeIDBytes ||
      config.ModelID.size() > protocol::kMaxModelIDBytes ||
      config.DisplayName.size() > protocol::kMaxDisplayNameBytes) {
    return base::fail("runner identity exceeds protocol limits");
  }
  if (config.MaxConcurrency < 1) config.MaxConcurrency = 1;
  if (config.RunnerVersion.empty()) config.RunnerVersion = "dev";
  if (config.DisplayName.empty()) config.DisplayName = config.ModelID;
  if (config.Capabilities.empty()) config.Capabilities = {"chat", "streaming"};
  if (!config.Logger) config.Logger = base::Logger::create(STDOUT_FILENO);
  auto runner = std::unique_ptr<Runner>(new Runner(std::move(config)));
  runner->securityLevel_ = std::move(security);
  runner->executionVariant_ = std::move(variant);
  return runner;
}

Runner::Runner(RunnerConfig config)
    : config_(std::move(config)),
      executor_(config_.Executor),
      status_(config_.StatusClock),
      tasks_(std::make_unique<base::TaskThreads>()) {}

Runner::~Runner() { tasks_->waitAll(); }

Status Runner::Run(const Context& ctx) {
  if (started_.exchange(true)) return base::fail("runner already started");
  // On every way out: the request tasks (all cancelled by then) end, then the executor closes.
  struct CloseOnReturn {
    Runner* runner;
    ~CloseOnReturn() {
      runner->tasks_->waitAll();
      try {
        (void)runner->executor_->Close();
      } catch (...) {
        // Its result is ignored anyway.
      }
    }
  } closeOnReturn{this};

  {
    auto [readyCtx, done] = Context::withTimeout(ctx, config_.Timing.ReadyTimeout);
    Status ready;
    try {
      ready = executor_->Ready(readyCtx);
    } catch (const std::exception& e) {
      ready = base::fail(std::string("readiness check: ") + e.what());
    }
    done();
    if (!ready) return base::failWrap("backend is not ready", ready.error());
  }

  const auto& timing = config_.Timing;
  ReconnectBackoff backoff(timing.InitialBackoff, timing.MaxBackoff, timing.BackoffResetAfter);
  while (!ctx.done()) {
    status_.update([](RunnerStatus& s) {
      s.Gateway = GatewayPhase::kConnecting;
      s.Admission = AdmissionPhase::kNotRequested;
      s.LastErrorCode.clear();
    });
    auto began = Clock::now();
    Status result;
    try {
      result = connectOnce(ctx);
    } catch (const std::exception& e) {
      result = base::fail(std::string("gateway session: ") + e.what());
    }
    if (ctx.done()) {
      status_.markDisconnected("");
      return {};
    }
    Error err = result ? Error("gateway session ended") : result.error();
    if (isRunnerUpdateRequired(err)) {
      status_.markDisconnected("update_required");
      return base::fail(err);
    }
    if (auto code = agentErrorCode(err); !code.empty()) {
      status_.markDisconnected(code);
      return base::fail(err);
    }
    status_.markDisconnected("session_disconnected");
    auto delay = backoff.next(Clock::now() - began);
    config_.Logger->warn("provider session disconnected",
                         {{"error", err.text()}, {"retry_in", durationText(delay)}});
    if (ctx.waitFor(delay)) return {};
  }
  return {};
}

protocol::Message Runner::hello() const {
  protocol::Offer offer;
  offer.ModelID = config_.ModelID;
  offer.RequestedAlias = config_.PersonalAlias;
  offer.DisplayName = config_.DisplayName;
  offer.ArtifactSHA256 = config_.ArtifactSHA256;
  offer.BackendModel = config_.BackendModel;
  offer.RuntimeVersion = config_.RuntimeVersion;
  offer.BackendSHA256 = config_.BackendSHA256;
  offer.BackendTreeSHA256 = config_.BackendTreeSHA256;
  offer.RuntimeManifestSHA256 = config_.BackendTreeSHA256;
  offer.Capabilities = config_.Capabilities;
  offer.ContextSize = config_.ContextSize;
  offer.MaxConcurrency = config_.MaxConcurrency;

  protocol::Hello h;
  h.NodeID = config_.NodeID;
  h.DeviceName = config_.DeviceName;
  h.RunnerVersion = config_.RunnerVersion;
  h.ProtocolVersion = protocol::kProtocolVersion;
  h.MaxConcurrency = config_.MaxConcurrency;
  h.SecurityLevel = securityLevel_;
  h.ExecutionVariant = executionVariant_;
  h.Offers = {std::move(offer)};
  h.PayloadEncryption =
      protocol::PayloadEncryption{std::string(protocol::kPayloadScheme), executor_->PublicKey()};
  h.ResponseEncryption = std::string(protocol::kPayloadScheme);

  auto m = envelope(protocol::msgtype::kHello);
  m.Hello = std::move(h);
  return m;
}

Status Runner::connectOnce(const Context& runCtx) {
  const auto& timing = config_.Timing;
  WebSocketConn::DialOptions dial;
  dial.url = config_.GatewayURL;
  dial.headers = {{"Authorization", "Bearer " + config_.ProviderToken}};
  dial.extraCAFile = config_.ExtraCAFile;
  dial.readLimit = protocol::kMaxGatewayMessageBytes;
  // A gateway that takes the connection but never finishes TLS or the upgrade must not hold the
  // session in "connecting": past the dial limit the attempt fails and is retried after the back-off.
  auto [dialCtx, dialDone] = Context::withTimeout(runCtx, timing.DialTimeout);
  auto dialed = WebSocketConn::dial(dialCtx, dial);
  const bool dialTimedOut = !dialed && dialCtx.done() && !runCtx.done();
  dialDone();
  if (!dialed) {
    const auto* refused = dialed.error().find<WebSocketConn::UpgradeRefused>();
    if (refused != nullptr && refused->status == 401) return base::fail(nodeUnauthorizedError());
    if (dialTimedOut) {
      return base::fail("connect to gateway: no connection within " + durationText(timing.DialTimeout));
    }
    return base::failWrap("connect to gateway", dialed.error());
  }
  auto conn = *dialed;

  auto session = std::make_shared<Session>(conn, config_.MaxConcurrency, config_.ModelID);
  std::tie(session->ctx, session->cancel) = Context::withCancel(Context::background());
  // When the run ends, the gateway gets a normal close; the session ends with that close, or
  // after the grace period when the gateway does not answer it.
  auto stopHook = runCtx.onDone([conn, cancel = session->cancel, grace = timing.StopGrace] {
    conn->closeAsync(kCloseNormal, "provider stopping", grace, [cancel] { cancel(); });
  });

  if (auto sent = session->send(runCtx, hello()); !sent)
    return base::failWrap("send provider hello", sent.error());

  Result<Message> welcomeMessage = [&] {
    auto [welcomeCtx, done] = Context::withTimeout(runCtx, timing.WelcomeTimeout);
    auto m = readMessage(*conn, welcomeCtx);
    done();
    return m;
  }();
  if (!welcomeMessage) {
    std::string reason;
    if (closedWithPolicyViolation(welcomeMessage.error(), &reason)) {
      return base::fail(helloRefusalError(reason, config_.PersonalAlias));
    }
    return base::failWrap("read gateway welcome", welcomeMessage.error());
  }
  if (auto valid = welcomeMessage->Validate(); !valid)
    return base::failWrap("invalid gateway welcome", valid.error());
  if (welcomeMessage->Type != protocol::msgtype::kWelcome) {
    return base::fail("invalid gateway welcome type " + base::quote(welcomeMessage->Type));
  }
  const auto& welcome = *welcomeMessage->Welcome;
  if (welcome.NodeID != config_.NodeID || welcome.SecurityLevel != securityLevel_ ||
      welcome.ExecutionVariant != executionVariant_) {
    return base::fail("gateway welcome execution identity does not match the local executor");
  }
  if (!welcome.Offers.empty()) {
    if (welcome.Offers.size() != 1) return base::fail("gateway returned an unexpected offer mapping");
    session->modelID = welcome.Offers[0].ModelID;
  }
  if (!config_.PersonalAlias.empty() && !base::hasPrefix(session->modelID, "ofr_")) {
    return base::fail(privateSharingUnsupportedError());
  }
  status_.update([](RunnerStatus& s) {
    s.Gateway = GatewayPhase::kConnected;
    s.Admission = AdmissionPhase::kPending;
    s.LastErrorCode.clear();
  });

  auto interval = std::chrono::seconds(welcome.HeartbeatSeconds);
  // A heartbeat goes out every interval: a gateway that stopped acknowledging what was sent for
  // two of them is gone, and the session ends instead of waiting for TCP to give up.
  conn->setUnacknowledgedLimit(std::chrono::duration_cast<std::chrono::milliseconds>(2 * interval));
  auto guarded = [session](auto body) {
    return [session, body] {
      Status result;
      try {
        result = body();
      } catch (const std::exception& e) {
        result = base::fail(std::string("gateway session task: ") + e.what());
      }
      session->putTaskError(result ? Error("gateway session task ended") : result.error());
    };
  };
  std::thread heartbeat(guarded([this, session, interval] { return heartbeatLoop(session, interval); }));
  std::thread reader(guarded([this, session] { return readLoop(session); }));

  std::optional<Error> result;
  size_t consumed = 0;
  {
    std::unique_lock lock(session->eventsMu);
    bool arrived = session->eventsCv.wait_for(lock, timing.AdmissionTimeout, [&] {
      return session->admitted.has_value() || !session->taskErrors.empty();
    });
    if (!arrived) {
      lock.unlock();
      status_.update([](RunnerStatus& s) {
        s.Admission = AdmissionPhase::kRejected;
        s.LastErrorCode = "admission_timeout";
      });
      result = Error("gateway admission probe timed out");
    } else if (!session->taskErrors.empty()) {
      Error err = session->taskErrors.front();
      consumed = 1;
      lock.unlock();
      std::string reason;
      if (closedWithPolicyViolation(err, &reason)) {
        status_.update([](RunnerStatus& s) {
          s.Admission = AdmissionPhase::kRejected;
          s.LastErrorCode = "admission_rejected";
        });
        result = admissionRejectedError(reason);
      } else {
        result = err;
      }
    } else {
      auto admission = *session->admitted;
      lock.unlock();
      bool offersChat = std::find(config_.Capabilities.begin(), config_.Capabilities.end(), "chat") !=
                        config_.Capabilities.end();
      const auto& verified = admission.VerifiedModelIDs;
      if (offersChat && std::find(verified.begin(), verified.end(), session->modelID) == verified.end()) {
        status_.update([](RunnerStatus& s) {
          s.Admission = AdmissionPhase::kRejected;
          s.LastErrorCode = "admission_rejected";
        });
        result = Error("gateway did not verify the advertised chat model");
      } else {
        status_.update([](RunnerStatus& s) {
          s.Admission = AdmissionPhase::kReady;
          s.LastErrorCode.clear();
        });
        config_.Logger->info("provider online after gateway admission probe",
                             {{"node_id", config_.NodeID},
                              {"model_id", session->modelID},
                              {"verified_models", nlohmann::ordered_json(verified)}});
      }
    }
  }
  if (!result) {
    std::unique_lock lock(session->eventsMu);
    session->eventsCv.wait(lock, [&] { return !session->taskErrors.empty(); });
    result = session->taskErrors.front();
    consumed = 1;
  }

  session->cancel();
  conn->closeNow();
  session->cancelAll();
  {
    std::unique_lock lock(session->eventsMu);
    session->eventsCv.wait_for(lock, timing.TaskEndWait,
                               [&] { return session->taskErrors.size() > consumed; });
  }
  heartbeat.join();
  reader.join();
  stopHook.reset();
  return base::fail(*result);
}

Status Runner::readLoop(const std::shared_ptr<Session>& session) {
  for (;;) {
    auto message = readMessage(*session->conn, session->ctx);
    if (!message) return base::fail(message.error());
    if (auto valid = message->Validate(); !valid)
      return base::failWrap("invalid gateway message", valid.error());
    const auto& type = message->Type;
    if (type == protocol::msgtype::kSetDrain) {
      draining_.store(message->Drain->Enabled);
    } else if (type == protocol::msgtype::kRunRequest) {
      start(session, *message);
    } else if (type == protocol::msgtype::kCancelRequest) {
      session->cancelRequest(message->RequestID);
    } else if (type == protocol::msgtype::kAdmissionReady) {
      if (session->admissionReceived.exchange(true)) {
        return base::fail("gateway sent duplicate admission confirmation");
      }
      session->putAdmission(*message->Admission);
    } else if (type == protocol::msgtype::kUpdateRequired) {
      return base::fail(Error::wrapWithText(
          ErrRunnerUpdateRequired().text() + ": minimum version " + message->Update->MinimumRunnerVersion,
          ErrRunnerUpdateRequired()));
    } else {
      return base::fail("gateway sent disallowed message type " + base::quote(type));
    }
  }
}

Status Runner::heartbeatLoop(const std::shared_ptr<Session>& session, Clock::duration interval) {
  auto next = Clock::now() + interval;
  for (;;) {
    if (session->ctx.waitUntil(next)) return base::fail(session->ctx.errOrCanceled());
    next = std::max(next + interval, Clock::now());
    auto tick = WallClock::now();
    auto m = envelope(protocol::msgtype::kHeartbeat);
    m.Heartbeat = protocol::Heartbeat{unixMillis(tick), active_.load(), draining_.load()};
    if (auto sent = session->send(session->ctx, m); !sent) {
      // A connection that takes no more messages is closing: our own close handshake is under way
      // (a refused message), or it failed and the read task meets the failure too. The read task
      // ends the session with the reason; ending it from here would cut the handshake and could
      // lose the close frame on its way to the gateway.
      if (session->ctx.waitUntil(Clock::now() + kHeartbeatFailureGrace))
        return base::fail(session->ctx.errOrCanceled());
      return sent;
    }
    status_.update([tick](RunnerStatus& s) { s.LastHeartbeatAt = tick; });
  }
}

void Runner::start(const std::shared_ptr<Session>& session, const Message& message) {
  const auto& request = *message.Request;
  const auto& id = message.RequestID;
  auto refuse = [&](const char* code, const char* text, bool retryable) {
    session->sendFailure(id, code, text, retryable, config_.Timing.FailureSendTimeout);
  };
  if (request.ModelID != session->modelID) {
    return refuse("wrong_model_variant", "request model does not match this offer", false);
  }
  if (!protocol::ValidateExpectedExecutionIdentity(request.SecurityLevel, request.ExecutionVariant,
                                                   securityLevel_, executionVariant_)) {
    return refuse("wrong_execution_identity", "request execution identity does not match this worker", false);
  }
  if (draining_.load()) return refuse("node_draining", "node is draining", true);
  auto nowMs = unixMillis(WallClock::now());
  if (request.DeadlineUnixMS > 0 && nowMs >= request.DeadlineUnixMS) {
    return refuse("deadline_expired", "request deadline already expired", true);
  }
  if (!session->slots.tryTake()) return refuse("no_capacity", "node has no free request slot", true);

  auto [requestCtx, cancel] =
      request.DeadlineUnixMS > 0
          ? Context::withDeadline(session->ctx,
                                  Clock::now() + std::chrono::milliseconds(request.DeadlineUnixMS - nowMs))
          : Context::withCancel(session->ctx);
  {
    std::unique_lock lock(session->activeMu);
    if (session->active.contains(id)) {
      lock.unlock();
      cancel();
      session->slots.giveBack();
      return refuse("duplicate_request", "request is already active", false);
    }
    session->active.emplace(id, cancel);
  }
  tasks_->spawn([this, session, message, requestCtx] { runRequest(session, message, requestCtx); });
}

void Runner::runRequest(const std::shared_ptr<Session>& session, const Message& message, const Context& ctx) {
  const auto& id = message.RequestID;
  requestStarted();
  // What the executor relays must be an answer to this very request: anything else would reach
  // the gateway as if the node sent it.
  auto check = [&id](std::string_view type, std::string_view requestID) -> Status {
    if (!isResponseType(type))
      return base::fail("executor relayed disallowed message type " + base::quote(type));
    if (requestID != id) {
      return base::fail("executor relayed a message for request " + base::quote(requestID) + " as " +
                        base::quote(id));
    }
    return {};
  };
  // The gateway may send its next request the moment it reads this one's last answer, so the
  // place is free before that answer is written.
  std::atomic<bool> slotHeld{true};
  auto freeSlot = [&session, &slotHeld] {
    if (slotHeld.exchange(false)) session->slots.giveBack();
  };
  auto freeIfLast = [&freeSlot](std::string_view type) {
    if (type == protocol::msgtype::kResponseEnd || type == protocol::msgtype::kRequestFailed) freeSlot();
  };
  ExecutionEnvironment::SendFunc send(
      [&check, &freeIfLast, &session, &ctx](const Message& m) -> Status {
        TOVREL_TRYV(check(m.Type, m.RequestID));
        freeIfLast(m.Type);
        return session->send(ctx, m);
      },
      [&check, &freeIfLast, &session, &ctx](EncodedResponse&& r) -> Status {
        TOVREL_TRYV(check(r.type, r.requestID));
        freeIfLast(r.type);
        r.text.push_back('\n');
        return session->conn->write(ctx, std::move(r.text));
      });
  Status result;
  try {
    result = executor_->Execute(ctx, message, send);
  } catch (const std::exception& e) {
    result = base::fail(std::string("execute request: ") + e.what());
  }
  // A request cancelled by the gateway or by the session's end counts neither way; a passed
  // deadline is a failure.
  bool served = result.has_value();
  bool failed = !served && !result.error().isCanceled();
  requestEnded(served, failed);
  if (failed) {
    config_.Logger->warn("shielded worker request failed",
                         {{"request_id", id}, {"error", result.error().text()}});
    freeSlot();
    session->sendFailure(id, "worker_error", "shielded worker could not complete the request", true,
                         config_.Timing.FailureSendTimeout);
  }
  session->finish(id);
  freeSlot();
}

void Runner::requestStarted() {
  auto count = active_.fetch_add(1) + 1;
  auto now = status_.now();
  status_.update([count, now](RunnerStatus& s) {
    s.ActiveRequests = count;
    s.LastRequestAt = now;
  });
}

void Runner::requestEnded(bool served, bool failed) {
  auto count = active_.fetch_sub(1) - 1;
  status_.update([count, served, failed](RunnerStatus& s) {
    s.ActiveRequests = count;
    if (served) s.RequestsServed++;
    if (failed) s.RequestsFailed++;
  });
}

}  // namespace tovrel::provider
