#include "agent/internal/provider/gateway/runner.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>

#include "agent/internal/base/scope_guard.h"
#include "agent/internal/base/task_guard.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/gateway/gateway_text.h"
#include "agent/internal/provider/gateway/reconnect_backoff.h"
#include "agent/internal/provider/gateway/runner_session.h"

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

}  // namespace

// How a failure ends the run (Fail): shared with what it posts to the loop, which may run after the
// Runner has gone.
struct Runner::Ending {
  std::mutex mu;
  std::optional<Error> failure;           // guarded by mu
  Context stopped;                        // guarded by mu: Run's context; its end is a stop, not a failure
  base::CancelFunc endRun;                // guarded by mu: ends the run's own context while Run runs
  std::shared_ptr<base::EventLoop> loop;  // guarded by mu: while Run runs
  std::shared_ptr<Session> session;       // loop: the session whose gateway messages are taken

  // Run begins (or ends, with empty values).
  void attach(std::shared_ptr<base::EventLoop> l, const Context& runStopped, base::CancelFunc end) {
    std::lock_guard lock(mu);
    loop = std::move(l);
    stopped = runStopped;
    endRun = std::move(end);
    if (failure && endRun) endRun();
  }
  std::optional<Error> failed() {
    std::lock_guard lock(mu);
    return failure;
  }
};

Result<std::unique_ptr<Runner>> NewRunner(RunnerConfig config) {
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
      ending_(std::make_shared<Ending>()) {}

void Runner::Fail(Error why) {
  base::CancelFunc endRun;
  std::shared_ptr<base::EventLoop> loop;
  Context stopped;
  {
    std::lock_guard lock(ending_->mu);
    if (ending_->failure) return;
    ending_->failure = why;
    endRun = ending_->endRun;
    loop = ending_->loop;
    stopped = ending_->stopped;
  }
  if (!loop || stopped.done()) return;  // Run has not begun, has ended, or is stopping
  // On the loop, after whatever it is doing: the requests' failures are queued on the connection
  // before the end of the run's context has the session closed.
  loop->post([ending = ending_, why = std::move(why), endRun, stopped] {
    if (stopped.done()) return;
    if (auto session = ending->session) session->failAll(why);
    endRun();
  });
}

Runner::~Runner() = default;

Status Runner::Run(const Context& ctx) {
  if (started_.exchange(true)) return base::fail("runner already started");
  // The sessions run on the executor's loop.
  std::shared_ptr<base::EventLoop> loop = executor_->Loop();
  // On every way out the executor closes; the requests have all ended by then.
  const base::ScopeGuard closeOnReturn(
      [this] { (void)base::catchAsError("close executor", [this] { return executor_->Close(); }); });
  if (!loop) return base::fail("execution environment has no event loop");
  // A failure ends the run through a context of its own, once the requests in flight are answered;
  // the end of ctx (a stop) always wins over it.
  auto [runCtx, endRun] = Context::withCancel(ctx);
  ending_->attach(loop, ctx, endRun);
  const base::ScopeGuard detach([this] { ending_->attach(nullptr, Context::background(), {}); });
  auto outcome = [this, &ctx]() -> Status {
    auto failure = ending_->failed();
    if (failure && !ctx.done()) return base::fail(*failure);
    return {};
  };
  // An executor that can serve no more (its worker ended or broke the protocol) fails the run:
  // every later request would fail at once while the gateway still counts on the node.
  const base::DoneCallback executorStopped =
      executor_->Stopped().onDone([this] { Fail(executor_->StoppedReason()); });

  {
    auto [readyCtx, done] = Context::withTimeout(ctx, config_.Timing.ReadyTimeout);
    const Status ready = base::catchAsError("readiness check", [&] { return executor_->Ready(readyCtx); });
    done();
    if (!ready) return base::failWrap("backend is not ready", ready.error());
  }
  const auto& timing = config_.Timing;
  ReconnectBackoff backoff(timing.InitialBackoff, timing.MaxBackoff, timing.BackoffResetAfter);
  while (!runCtx.done()) {
    status_.update([](RunnerStatus& s) {
      s.Gateway = GatewayPhase::kConnecting;
      s.Admission = AdmissionPhase::kNotRequested;
      s.LastErrorCode.clear();
    });
    auto began = Clock::now();
    const Status result = base::catchAsError("gateway session", [&] { return connectOnce(runCtx, loop); });
    if (runCtx.done()) {
      status_.markDisconnected("");
      return outcome();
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
    if (runCtx.waitFor(delay)) return outcome();
  }
  return outcome();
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

Status Runner::connectOnce(const Context& runCtx, const std::shared_ptr<base::EventLoop>& loop) {
  const auto& timing = config_.Timing;
  WebSocketConn::DialOptions dial;
  dial.url = config_.GatewayURL;
  dial.headers = {{"Authorization", "Bearer " + config_.ProviderToken}};
  dial.extraCAFile = config_.ExtraCAFile;
  dial.readLimit = protocol::kMaxGatewayMessageBytes;
  dial.loop = loop;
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

  auto session = std::make_shared<Session>(conn, loop, config_.MaxConcurrency, config_.ModelID);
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
  // The session's reading and heartbeats run on the loop from here on; connectOnce waits for the
  // admission and for the first error that ends the session.
  auto onSessionEnd = session->ctx.onDone([session] { session->putTaskError(session->ctx.errOrCanceled()); });
  loop->post([this, session, interval] {
    ending_->session = session;
    session->nextBeat = Clock::now() + interval;
    heartbeatTick(session, interval);
  });
  conn->readEach([this, session](std::string& text) { onMessage(session, text); },
                 [session](Error err) {
                   session->readEnded = true;
                   session->putTaskError(std::move(err));
                 });

  // A refused admission shows its code in the status.
  auto rejected = [this](const char* code, Error why) {
    status_.update([code](RunnerStatus& s) {
      s.Admission = AdmissionPhase::kRejected;
      s.LastErrorCode = code;
    });
    return why;
  };
  std::optional<Error> result;
  {
    std::unique_lock lock(session->eventsMu);
    bool arrived = session->eventsCv.wait_for(lock, timing.AdmissionTimeout, [&] {
      return session->admitted.has_value() || !session->taskErrors.empty();
    });
    if (!arrived) {
      lock.unlock();
      result = rejected("admission_timeout", Error("gateway admission probe timed out"));
    } else if (!session->taskErrors.empty()) {
      Error err = session->taskErrors.front();
      lock.unlock();
      std::string reason;
      if (closedWithPolicyViolation(err, &reason)) {
        result = rejected("admission_rejected", admissionRejectedError(reason));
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
        result = rejected("admission_rejected", Error("gateway did not verify the advertised chat model"));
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
  }

  session->cancel();
  conn->closeNow();
  // Nothing of the session runs on the loop after this: its heartbeats stop, its requests are
  // cancelled (each ends at once; the worker is told to stop it).
  std::promise<void> tornDown;
  loop->post([this, session, &tornDown] {
    if (ending_->session == session) ending_->session.reset();
    session->ended = true;
    session->readEnded = true;
    session->heartbeat.cancel();
    session->heartbeatGrace.cancel();
    session->cancelAll();
    tornDown.set_value();
  });
  tornDown.get_future().wait();
  stopHook.reset();
  return base::fail(*result);
}

void Runner::onMessage(const std::shared_ptr<Session>& session, std::string& text) {
  if (session->readEnded) return;
  // A message that ends the session leaves the others unread.
  auto endWith = [&session](Error err) {
    session->readEnded = true;
    session->putTaskError(std::move(err));
  };
  auto message = decodeGatewayText(text);
  if (!message) {
    // A message that does not decode is refused with the close the protocol names for it; the
    // session ends once that close is done.
    if (const auto* why = message.error().find<protocol::MessageReadFailure>()) {
      session->readEnded = true;
      session->conn->closeAsync(why->closeCode, why->closeReason, kProtocolCloseLimit,
                                [session, err = message.error()] { session->putTaskError(err); });
      return;
    }
    return endWith(message.error());
  }
  if (auto valid = message->Validate(); !valid)
    return endWith(Error::wrap("invalid gateway message", valid.error()));
  const auto& type = message->Type;
  if (type == protocol::msgtype::kSetDrain) {
    draining_.store(message->Drain->Enabled);
  } else if (type == protocol::msgtype::kRunRequest) {
    // The text goes on to the executor as it came, one line.
    flattenLines(text);
    start(session,
          IncomingRequest(std::move(*message), std::make_shared<const std::string>(std::move(text))));
  } else if (type == protocol::msgtype::kCancelRequest) {
    session->cancelRequest(message->RequestID);
  } else if (type == protocol::msgtype::kAdmissionReady) {
    if (session->admissionReceived) return endWith(Error("gateway sent duplicate admission confirmation"));
    session->admissionReceived = true;
    session->putAdmission(*message->Admission);
  } else if (type == protocol::msgtype::kUpdateRequired) {
    return endWith(Error::wrapWithText(
        ErrRunnerUpdateRequired().text() + ": minimum version " + message->Update->MinimumRunnerVersion,
        ErrRunnerUpdateRequired()));
  } else {
    return endWith(Error("gateway sent disallowed message type " + base::quote(type)));
  }
}

void Runner::heartbeatTick(const std::shared_ptr<Session>& session, Clock::duration interval) {
  session->heartbeat.expires_at(session->nextBeat);
  session->heartbeat.async_wait([this, session, interval](const boost::system::error_code& ec) {
    if (ec || session->ended) return;
    session->nextBeat = std::max(session->nextBeat + interval, Clock::now());
    auto tick = WallClock::now();
    auto m = envelope(protocol::msgtype::kHeartbeat);
    m.Heartbeat = protocol::Heartbeat{unixMillis(tick), active_.load(), draining_.load()};
    if (auto sent = session->queue(m); !sent) {
      // A connection that takes no more messages is closing: our own close handshake is under way
      // (a refused message), or it failed and the reading meets the failure too. The reading ends
      // the session with the reason; ending it from here would cut the handshake and could lose
      // the close frame on its way to the gateway.
      session->heartbeatGrace.expires_after(kHeartbeatFailureGrace);
      session->heartbeatGrace.async_wait([session, err = sent.error()](const boost::system::error_code& ec) {
        if (!ec && !session->ended) session->putTaskError(err);
      });
      return;
    }
    status_.update([tick](RunnerStatus& s) { s.LastHeartbeatAt = tick; });
    heartbeatTick(session, interval);
  });
}

}  // namespace tovrel::provider
