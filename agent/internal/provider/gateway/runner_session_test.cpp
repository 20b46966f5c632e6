// How sessions end: refusals, faulty welcomes and admissions, gateway notices, read limits,
// reconnection with back-off, and TLS verification.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/internal/base/text.h"
#include "agent/internal/base/url.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/gateway/reconnect_backoff.h"
#include "agent/internal/provider/gateway/runner.h"
#include "agent/internal/provider/gateway/runner_test_harness.h"
#include "agent/internal/testing/servers/local_ca.h"

namespace tovrel::provider {
namespace {

using namespace testhelp;
using protocol::Message;

TEST(ReconnectBackoff, DoublesToTheCapAndStartsAgainAfterALongAttempt) {
  using std::chrono::seconds;
  ReconnectBackoff b(seconds(1), seconds(30), seconds(30));
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i)
    waits.push_back(std::chrono::duration_cast<seconds>(b.next(seconds(0))).count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(b.next(seconds(45)), seconds(1));
  EXPECT_EQ(b.next(seconds(29)), seconds(2));
  EXPECT_EQ(b.next(seconds(30)), seconds(1));
}

// A close with policy violation before the welcome, or a 401 on the upgrade, ends the run with
// the agent error the person sees.
TEST(Runner, GatewayRefusalsEndTheRun) {
  struct Case {
    const char* name;
    int upgradeStatus;
    const char* closeReason;
    const char* alias;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"unauthorized", 401, "", "", "node_unauthorized",
       "This computer is no longer linked to your Tovrel account. Link it again in the app."},
      {"address in use", 0, "address_in_use: my/coder", "my/coder", "address_in_use",
       "Another device of your Tovrel account already uses the address my/coder."},
      {"alias refused", 0, "requested_alias is not available", "my/coder", "private_sharing_unsupported",
       "Tovrel cannot yet keep a model run by this app to you and your pools. Share it with everyone, or try "
       "again "
       "after Tovrel is updated."},
      {"alias words without alias", 0, "requested_alias is not available", "", "gateway_refused",
       "Tovrel did not accept this model: requested_alias is not available"},
      {"no reason", 0, "  ", "", "gateway_refused", "Tovrel did not accept this model: no reason given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerHarness h;
    h.gateway->setUpgradeStatus(c.upgradeStatus);
    auto config = h.config();
    config.PersonalAlias = c.alias;
    if (*c.alias) config.ContextSize = 4096;
    h.start(config);
    if (c.upgradeStatus == 0) {
      auto s = h.gateway->nextSession().value();
      s->close(kClosePolicyViolation, c.closeReason);
    }
    auto result = h.waitResult();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(agentErrorCode(result->error()), c.code);
    EXPECT_EQ(result->error().text(), c.message);
    ASSERT_TRUE(findAgentError(result->error()));
    EXPECT_FALSE(findAgentError(result->error())->Retryable());
    // The fixed values are passed on as themselves.
    if (std::string(c.code) == "node_unauthorized") {
      EXPECT_TRUE(isAgentError(result->error(), ErrNodeUnauthorized()));
    }
    if (std::string(c.code) == "private_sharing_unsupported") {
      EXPECT_TRUE(isAgentError(result->error(), ErrPrivateSharingUnsupported()));
    }
    auto st = h.runner->Snapshot();
    EXPECT_EQ(st.Gateway, GatewayPhase::kDisconnected);
    EXPECT_EQ(st.LastErrorCode, c.code);
    EXPECT_EQ(h.gateway->connectionAttempts(), 1);
    EXPECT_EQ(h.executor->closeCalls(), 1);
  }
}

// Faults of one session end that attempt; the runner logs them and connects again.
TEST(Runner, SessionFaultsReconnect) {
  struct Case {
    const char* name;
    std::function<void(FakeGatewaySession&)> script;
    const char* error;  // the logged error
  };
  auto welcomeWith = [](std::function<void(protocol::Welcome&)> change) {
    return [change](FakeGatewaySession& s) {
      protocol::Welcome w;
      w.NodeID = s.hello()->NodeID;
      w.ProtocolVersion = 2;
      w.HeartbeatSeconds = 1;
      w.SecurityLevel = s.hello()->SecurityLevel;
      w.ExecutionVariant = s.hello()->ExecutionVariant;
      change(w);
      Message m;
      m.Type = "welcome";
      m.Welcome = w;
      ASSERT_TRUE(s.send(m));
    };
  };
  auto offer = [](const char* id) {
    protocol::Offer o;
    o.ModelID = id;
    return o;
  };
  auto admitted = [](std::function<void(FakeGatewaySession&)> then) {
    return [then](FakeGatewaySession& s) {
      ASSERT_TRUE(s.sendWelcome());
      ASSERT_TRUE(s.sendAdmission({s.modelID()}));
      then(s);
    };
  };
  const Case cases[] = {
      {"two offers", welcomeWith([&](protocol::Welcome& w) {
         w.Offers = {offer("ofr_a"), offer("ofr_b")};
       }),
       "gateway returned an unexpected offer mapping"},
      {"other node", welcomeWith([](protocol::Welcome& w) { w.NodeID = "node_2"; }),
       "gateway welcome execution identity does not match the local executor"},
      {"invalid welcome", welcomeWith([](protocol::Welcome& w) { w.HeartbeatSeconds = 0; }),
       "invalid gateway welcome: welcome contains invalid protocol or heartbeat settings"},
      {"not a welcome", [](FakeGatewaySession& s) { ASSERT_TRUE(s.sendDrain(false)); },
       "invalid gateway welcome type \"set_drain\""},
      {"chat model not verified",
       [](FakeGatewaySession& s) {
         ASSERT_TRUE(s.sendWelcome());
         ASSERT_TRUE(s.sendAdmission({"some_other_model"}));
       },
       "gateway did not verify the advertised chat model"},
      {"second admission",
       admitted([](FakeGatewaySession& s) { ASSERT_TRUE(s.sendAdmission({s.modelID()})); }),
       "gateway sent duplicate admission confirmation"},
      {"heartbeat ack", admitted([](FakeGatewaySession& s) {
         Message m;
         m.Type = "heartbeat_ack";
         m.HeartbeatAck = protocol::HeartbeatAck{1};
         ASSERT_TRUE(s.send(m));
       }),
       "gateway sent disallowed message type \"heartbeat_ack\""},
      {"invalid message",
       admitted([](FakeGatewaySession& s) { ASSERT_TRUE(s.sendRaw(R"({"version":1,"type":"x"})")); }),
       "invalid gateway message: unsupported protocol version 1"},
      {"dropped", admitted([](FakeGatewaySession& s) { s.drop(); }), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerHarness h;
    h.start();
    auto first = h.gateway->nextSession().value();
    c.script(*first);
    // The next attempt arrives after the back-off and can be served.
    auto second = h.admit();
    auto lines = h.log.lines("provider session disconnected");
    ASSERT_GE(lines.size(), 1u);
    if (c.error) {
      EXPECT_EQ(lines[0]["error"], c.error);
    }
    EXPECT_EQ(lines[0]["retry_in"], "20ms");
    EXPECT_FALSE(h.waitResult(0ms));
  }
}

TEST(Runner, AdmissionWithoutChatNeedsNoVerifiedModel) {
  RunnerHarness h;
  auto config = h.config();
  config.Capabilities = {"embeddings"};
  h.start(config);
  auto s = h.gateway->nextSession().value();
  // The welcome maps the offer to the service's id, which requests then name.
  ASSERT_TRUE(s->sendWelcome(1, "ofr_canonical"));
  ASSERT_TRUE(s->sendAdmission({"unrelated"}));
  EXPECT_TRUE(h.waitStatus([](const RunnerStatus& st) { return st.Admission == AdmissionPhase::kReady; }));
  ASSERT_TRUE(s->sendRunRequest("r1", "{}"));
  auto r = s->waitResponse("r1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->end);
  ASSERT_TRUE(s->sendRunRequest("r2", "{}", naming(kModel)));
  r = s->waitResponse("r2");
  ASSERT_TRUE(r && r->failure);
  EXPECT_EQ(r->failure->Code, "wrong_model_variant");
}

TEST(Runner, PrivateOfferNeedsAnOfferId) {
  RunnerHarness h;
  auto config = h.config();
  config.PersonalAlias = "my/coder";
  config.ContextSize = 4096;
  h.start(config);
  auto s = h.gateway->nextSession().value();
  EXPECT_EQ(s->hello()->Offers[0].RequestedAlias, "my/coder");
  ASSERT_TRUE(s->sendWelcome(1, "catalog_model"));
  auto result = h.waitResult();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(agentErrorCode(result->error()), "private_sharing_unsupported");
  EXPECT_EQ(h.runner->Snapshot().LastErrorCode, "private_sharing_unsupported");
}

TEST(Runner, AdmissionRejectedByCloseEndsTheRun) {
  RunnerHarness h;
  h.start();
  auto s = h.gateway->nextSession().value();
  ASSERT_TRUE(s->sendWelcome());
  s->close(kClosePolicyViolation, " probe answer was empty ");
  auto result = h.waitResult();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(agentErrorCode(result->error()), "admission_rejected");
  EXPECT_EQ(result->error().text(), "Tovrel's check did not pass: probe answer was empty");
  auto st = h.runner->Snapshot();
  EXPECT_EQ(st.Admission, AdmissionPhase::kRejected);
  EXPECT_EQ(st.LastErrorCode, "admission_rejected");
}

TEST(Runner, AdmissionTimeoutKeepsItsCodeAcrossTheRetry) {
  RunnerHarness h;
  auto config = h.config();
  config.Timing.AdmissionTimeout = 200ms;
  config.Timing.InitialBackoff = 2s;  // long enough to look at the status between attempts
  h.start(config);
  auto s = h.gateway->nextSession().value();
  ASSERT_TRUE(s->sendWelcome());
  EXPECT_TRUE(h.waitStatus([](const RunnerStatus& st) {
    return st.Gateway == GatewayPhase::kDisconnected && st.Admission == AdmissionPhase::kRejected &&
           st.LastErrorCode == "admission_timeout";
  }));
  EXPECT_TRUE(h.waitStatus(
      [&](const RunnerStatus&) { return !h.log.lines("provider session disconnected").empty(); }));
  auto lines = h.log.lines("provider session disconnected");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "gateway admission probe timed out");
}

TEST(Runner, UpdateRequiredEndsTheRun) {
  RunnerHarness h;
  h.start();
  auto s = h.admit();
  ASSERT_TRUE(s->sendUpdateRequired("0.12.0"));
  auto result = h.waitResult();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(isRunnerUpdateRequired(result->error()));
  EXPECT_EQ(result->error().text(), "runner update required: minimum version 0.12.0");
  EXPECT_EQ(h.runner->Snapshot().LastErrorCode, "update_required");
  EXPECT_EQ(h.executor->closeCalls(), 1);
}

// Messages the session cannot read are refused with the protocol's close codes, then it
// reconnects.
TEST(Runner, UnreadableMessagesCloseWithTheirCodes) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {"over the limit", std::string(protocol::kMaxGatewayMessageBytes + 1, ' '), 1009,
       "read limited at 50331649 bytes"},
      {"not JSON", "{\"version\": 2, \"type\": ", 1007, "failed to unmarshal JSON"},
      {"wrong field type", R"({"version":"2","type":"set_drain"})", 1007, "failed to unmarshal JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerHarness h;
    h.start();
    auto s = h.admit();
    ASSERT_TRUE(s->sendRaw(c.text));
    auto closed = s->waitClosed();
    ASSERT_TRUE(closed);
    ASSERT_TRUE(*closed);
    EXPECT_EQ((*closed)->code, c.code);
    EXPECT_EQ((*closed)->reason, c.reason);
    EXPECT_TRUE(h.gateway->nextSession());
  }
}

// The back-off doubles across failed attempts (shortened here), and the status goes through
// its phases in order.
TEST(Runner, ReconnectsWithBackoffThroughThePhases) {
  RunnerHarness h;
  h.gateway->setUpgradeStatus(503);
  auto config = h.config();
  config.Timing.InitialBackoff = 30ms;
  config.Timing.MaxBackoff = 120ms;
  h.start(config);
  EXPECT_TRUE(h.waitStatus(
      [&](const RunnerStatus&) { return h.log.lines("provider session disconnected").size() >= 5; }));
  h.gateway->setUpgradeStatus(0);
  auto lines = h.log.lines("provider session disconnected");
  std::vector<std::string> waits;
  for (size_t i = 0; i < 5; ++i) waits.push_back(lines[i]["retry_in"]);
  EXPECT_EQ(waits, (std::vector<std::string>{"30ms", "60ms", "120ms", "120ms", "120ms"}));
  EXPECT_EQ(lines[0]["error"], "connect to gateway: websocket upgrade refused with HTTP status 503");

  // Record every phase the status passes through while a session is dropped and replaced; the
  // gateway side answers each phase only after it was seen, so none can be missed.
  auto first = h.admit();
  auto phaseOf = [](const RunnerStatus& st) {
    return std::string(gatewayPhaseName(st.Gateway)) + "/" + std::string(admissionPhaseName(st.Admission)) +
           "/" + st.LastErrorCode;
  };
  // Drain belongs to the runner, not to the session: it outlives the drop.
  ASSERT_TRUE(first->sendDrain(true));
  ASSERT_TRUE(first->sendRunRequest("d0", "{}"));
  ASSERT_TRUE(first->waitResponse("d0"));
  std::vector<std::string> phases = {phaseOf(h.runner->Snapshot())};
  std::shared_ptr<FakeGatewaySession> second;
  bool admitted = false;
  first->drop();
  while (!admitted || phases.back() != "connected/ready/") {
    auto [wait, done] = base::Context::withTimeout(base::Context::background(), kWait);
    ASSERT_TRUE(h.runner->StatusChanged().wait(wait));
    done();
    auto phase = phaseOf(h.runner->Snapshot());
    if (phase == phases.back()) continue;
    phases.push_back(phase);
    if (phase == "connecting/not_requested/") {
      second = h.gateway->nextSession().value();
      ASSERT_TRUE(second->sendWelcome());
    } else if (phase == "connected/pending/") {
      ASSERT_TRUE(second->sendAdmission({kModel}));
      admitted = true;
    }
  }
  std::vector<std::string> expected = {"connected/ready/", "disconnected/not_requested/session_disconnected",
                                       "connecting/not_requested/", "connected/pending/", "connected/ready/"};
  EXPECT_EQ(phases, expected);
  auto hb = second->waitHeartbeat();
  ASSERT_TRUE(hb);
  EXPECT_TRUE(hb->Draining);
  ASSERT_TRUE(second->sendRunRequest("d1", "{}"));
  auto refused = second->waitResponse("d1");
  ASSERT_TRUE(refused && refused->failure);
  EXPECT_EQ(refused->failure->Code, "node_draining");
}

TEST(RunnerStatusStore, MarkDisconnectedKeepsTheFirstReason) {
  struct Case {
    AdmissionPhase admission;
    const char* recorded;
    const char* code;
    AdmissionPhase wantAdmission;
    const char* wantCode;
  };
  const Case cases[] = {
      {AdmissionPhase::kRejected, "admission_timeout", "session_disconnected", AdmissionPhase::kRejected,
       "admission_timeout"},
      {AdmissionPhase::kRejected, "admission_rejected", "", AdmissionPhase::kNotRequested, ""},
      {AdmissionPhase::kReady, "", "session_disconnected", AdmissionPhase::kNotRequested,
       "session_disconnected"},
      {AdmissionPhase::kRejected, "admission_rejected", "update_required", AdmissionPhase::kRejected,
       "update_required"},
      {AdmissionPhase::kPending, "", "node_unauthorized", AdmissionPhase::kNotRequested, "node_unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.recorded) + " + " + c.code);
    RunnerStatusStore store;
    store.update([&](RunnerStatus& s) {
      s.Gateway = GatewayPhase::kConnected;
      s.Admission = c.admission;
      s.LastErrorCode = c.recorded;
    });
    store.markDisconnected(c.code);
    auto st = store.snapshot();
    EXPECT_EQ(st.Gateway, GatewayPhase::kDisconnected);
    EXPECT_EQ(st.Admission, c.wantAdmission);
    EXPECT_EQ(st.LastErrorCode, c.wantCode);
    EXPECT_EQ(st.Revision, 3u);
  }
}

TEST(RunnerStatusStore, ChangesShareOneSignal) {
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto now = t0;
  RunnerStatusStore store([&] { return now; });
  EXPECT_EQ(store.snapshot().Revision, 1u);
  EXPECT_EQ(store.snapshot().UpdatedAt, t0);
  EXPECT_FALSE(store.changed().tryTake());
  now += std::chrono::seconds(5);
  store.update([](RunnerStatus& s) { s.RequestsServed = 1; });
  store.update([](RunnerStatus& s) { s.RequestsServed = 2; });
  EXPECT_TRUE(store.changed().tryTake());
  EXPECT_FALSE(store.changed().tryTake());
  auto st = store.snapshot();
  EXPECT_EQ(st.Revision, 3u);
  EXPECT_EQ(st.UpdatedAt, now);
  EXPECT_EQ(st.RequestsServed, 2);
}

// wss is verified: a certificate for another name, or from an unknown authority, is refused and
// the session retries as after any failed dial; the right one is served.
TEST(Runner, VerifiesTheGatewayCertificate) {
  auto dir = std::filesystem::temp_directory_path() / ("runner-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca = testing::LocalCA::create(dir.string()).value();
  auto good = ca.issueLocalhost().value();
  auto wrong = ca.issue({"wrong.example"}, "wrong").value();
  auto commonNameOnly = ca.issueCommonNameOnly("127.0.0.1", "common-name-only").value();
  struct Case {
    const char* name;
    const testing::TlsIdentity* identity;
    bool trustCA;
    bool served;
  };
  const Case cases[] = {
      {"right name", &good, true, true},
      {"wrong name", &wrong, true, false},
      {"name only in the common name", &commonNameOnly, true, false},
      {"unknown authority", &good, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerHarness h({.certificatePem = c.identity->certPem, .privateKeyPem = c.identity->keyPem});
    auto config = h.config();
    if (c.trustCA) config.ExtraCAFile = ca.caFile();
    h.start(config);
    if (c.served) {
      auto s = h.admit();
      ASSERT_TRUE(s->sendRunRequest("r1", "{}"));
      auto r = s->waitResponse("r1");
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->end);
      continue;
    }
    EXPECT_TRUE(h.waitStatus(
        [&](const RunnerStatus&) { return h.log.lines("provider session disconnected").size() >= 2; }));
    auto lines = h.log.lines("provider session disconnected");
    EXPECT_TRUE(base::hasPrefix(lines[0]["error"].get<std::string>(), "connect to gateway: tls handshake: "))
        << lines[0]["error"];
    EXPECT_GE(h.gateway->connectionAttempts(), 2);
    EXPECT_FALSE(h.gateway->nextSession(0ms));
    EXPECT_FALSE(h.waitResult(0ms));
  }
  std::filesystem::remove_all(dir);
}

// A gateway that takes the TCP connection and then never says a word: neither the TLS handshake
// nor the upgrade completes. Each attempt fails at the dial limit and the next one follows.
TEST(Runner, ASilentGatewayIsAFailedDialAfterTheLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::vector<int> held;  // kept open, unanswered, until the end
  std::thread silent([&] {
    while (!stop.load()) {
      pollfd p = {listener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      held.push_back(fd);
      accepted.fetch_add(1);
    }
  });

  for (const char* scheme : {"wss", "ws"}) {
    SCOPED_TRACE(scheme);
    RunnerHarness h;
    auto config = h.config();
    config.GatewayURL = std::string(scheme) + "://127.0.0.1:" + port + "/internal/provider/connect";
    // Each attempt reads the system trust store within its limit (most of a second under ASan
    // on a busy machine): a shorter limit could run out before any connection is made.
    config.Timing.DialTimeout = 2s;
    const int before = accepted.load();
    h.start(config);
    EXPECT_TRUE(h.waitStatus(
        [&](const RunnerStatus&) { return h.log.lines("provider session disconnected").size() >= 2; }));
    // The kernel completes each dial's connection before the silent side takes it from the
    // backlog, so the count may trail the log lines for a moment. On a loaded machine an
    // attempt's limit can also run out before its connection is made (the trust store is read
    // within it): the run goes on retrying, so a second connection still comes.
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (accepted.load() - before < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(accepted.load() - before, 2);
    const auto lines = h.log.lines("provider session disconnected");
    ASSERT_GE(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_EQ(line["error"], "connect to gateway: no connection within 2s");
    EXPECT_FALSE(h.waitResult(0ms));  // the run goes on retrying
    h.stop();
  }
  stop.store(true);
  silent.join();
  for (int fd : held) ::close(fd);
  ::close(listener);
}

// The TCP user time-out of this process's sockets connected to the port (0: none set), one per
// socket, found among the open descriptors.
std::vector<unsigned int> userTimeoutsOfSocketsTo(uint16_t port) {
  std::vector<unsigned int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port) {
      continue;
    }
    unsigned int timeout = 0;
    length = sizeof timeout;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &length) == 0) found.push_back(timeout);
  }
  return found;
}

// A gateway that vanishes (no close, no reset) is noticed when what was sent stays unacknowledged
// for two heartbeat intervals, not when TCP gives up many minutes later.
TEST(Runner, TheSessionSocketGivesUpOnAPeerSilentForTwoHeartbeats) {
  RunnerHarness h;
  h.start();
  auto s = h.gateway->nextSession().value();
  const auto url = base::parseUrl(h.gateway->url()).value();
  const auto port = static_cast<uint16_t>(std::stoi(url.port()));
  EXPECT_EQ(userTimeoutsOfSocketsTo(port), std::vector<unsigned int>{0u});  // nothing before the welcome
  ASSERT_TRUE(s->sendWelcome(3));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (userTimeoutsOfSocketsTo(port) != std::vector<unsigned int>{6000u} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(userTimeoutsOfSocketsTo(port), std::vector<unsigned int>{6000u});
}

// A gateway in the middle: relays the bytes between the runner and the fake gateway until it cuts
// in, then sends the runner bytes of its own, relays nothing more and reads the runner's frames
// for a close frame, after which it closes the connection as a gateway would.
class CuttingRelay {
 public:
  struct Close {
    int code = 0;
    std::string reason;
  };

  explicit CuttingRelay(const std::string& upstreamURL)
      : upstreamPort_(static_cast<uint16_t>(std::stoi(base::parseUrl(upstreamURL).value().port()))) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~CuttingRelay() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/internal/provider/connect"; }
  void cutIn(std::string bytes) {
    std::lock_guard lock(mu_);
    cut_ = std::move(bytes);
  }
  std::optional<Close> waitClose(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return close_.has_value(); });
    return close_;
  }

 private:
  static bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The close frame among the runner's frames so far (masked, as a client's are), if any.
  std::optional<Close> closeFrameIn(std::string& bytes) {
    if (!headSeen_) {
      const size_t end = bytes.find("\r\n\r\n");
      if (end == std::string::npos) return std::nullopt;
      bytes.erase(0, end + 4);
      headSeen_ = true;
    }
    for (;;) {
      if (bytes.size() < 2) return std::nullopt;
      const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
      uint64_t length = byte(1) & 0x7f;
      size_t header = 2;
      if (length >= 126) {
        header += length == 126 ? 2 : 8;
        if (bytes.size() < header) return std::nullopt;
        length = 0;
        for (size_t i = 2; i < header; ++i) length = (length << 8) | byte(i);
      }
      const size_t mask = header;
      if ((byte(1) & 0x80) != 0) header += 4;
      if (bytes.size() < header + length) return std::nullopt;
      if ((byte(0) & 0x0f) == 0x8 && length >= 2) {
        std::string payload = bytes.substr(header, static_cast<size_t>(length));
        for (size_t i = 0; header > mask && i < payload.size(); ++i) payload[i] ^= bytes[mask + i % 4];
        return Close{(static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]),
                     payload.substr(2)};
      }
      bytes.erase(0, header + static_cast<size_t>(length));
    }
  }
  void run() {
    int runner = -1;
    int upstream = -1;
    bool cut = false;
    std::string fromRunner;
    char buf[65536];
    while (!stop_) {
      pollfd fds[3] = {{listener_, POLLIN, 0}, {runner, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(fds, 3, 20) < 0) break;
      if ((fds[0].revents & POLLIN) != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (runner >= 0 || close_) {
          ::close(fd);  // one session only
        } else {
          runner = fd;
          upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          addr.sin_port = htons(upstreamPort_);
          EXPECT_EQ(::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        }
      }
      if (!cut && runner >= 0) {
        std::lock_guard lock(mu_);
        if (cut_) {
          cut = true;
          EXPECT_TRUE(writeAll(runner, *cut_));
        }
      }
      if (runner >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(runner, buf, sizeof buf);
        if (n <= 0) break;
        if (!cut) writeAll(upstream, std::string_view(buf, static_cast<size_t>(n)));
        fromRunner.append(buf, static_cast<size_t>(n));
        if (auto found = closeFrameIn(fromRunner)) {
          std::lock_guard lock(mu_);
          close_ = std::move(found);
          cv_.notify_all();
          break;
        }
      }
      if (upstream >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(upstream, buf, sizeof buf);
        if (n > 0 && !cut) writeAll(runner, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    if (runner >= 0) ::close(runner);
    if (upstream >= 0) ::close(upstream);
  }

  uint16_t upstreamPort_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  bool headSeen_ = false;  // relay thread
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> cut_;  // guarded by mu_
  std::optional<Close> close_;      // guarded by mu_
  std::thread thread_;
};

// A frame header that announces more than the read limit closes the session as soon as it has
// arrived, with the limit's code and text, though no byte of the payload follows and the next
// heartbeat is minutes away; a 64-bit length with its top bit set is a protocol error.
TEST(Runner, AFrameHeaderOverTheLimitClosesTheSessionAtOnce) {
  struct Case {
    const char* name;
    uint64_t length;
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {"one byte over the limit", protocol::kMaxGatewayMessageBytes + 1, 1009,
       "read limited at 50331649 bytes"},
      {"largest 64-bit length", (uint64_t{1} << 63) - 1, 1009, "read limited at 50331649 bytes"},
      {"top bit set", (uint64_t{1} << 63) | 7, 1002, "invalid frame length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunnerHarness h;
    CuttingRelay relay(h.gateway->url());
    auto config = h.config();
    config.GatewayURL = relay.url();
    h.start(config);
    auto s = h.gateway->nextSession().value();
    ASSERT_TRUE(s->sendWelcome(300));
    ASSERT_TRUE(s->sendAdmission({s->modelID()}));
    ASSERT_TRUE(h.waitStatus([](const RunnerStatus& st) { return st.Admission == AdmissionPhase::kReady; }));
    std::string header = {'\x81', '\x7f'};  // a final text frame with a 64-bit length
    for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((c.length >> shift) & 0xff);
    relay.cutIn(header);
    auto close = relay.waitClose(kWait);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->code, c.code);
    EXPECT_EQ(close->reason, c.reason);
    // The session ends with the same text and the runner dials again.
    EXPECT_TRUE(h.waitStatus(
        [&](const RunnerStatus&) { return !h.log.lines("provider session disconnected").empty(); }));
    auto ended = h.log.lines("provider session disconnected");
    ASSERT_FALSE(ended.empty());
    EXPECT_NE(ended[0].value("error", "").find(c.reason), std::string::npos) << ended[0].dump();
  }
}

}  // namespace
}  // namespace tovrel::provider
