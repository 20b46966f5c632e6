// The agent's own executable as its worker processes, in front of an OpenAI-compatible test
// server, alone and under a gateway session.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/gateway/runner_test_harness.h"
#include "agent/internal/provider/gateway/worker_process.h"
#include "agent/internal/testing/fake_openai_server.h"
#include "agent/internal/testing/sealed_exchange.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using testing::FakeOpenAIServer;

// Upper bound for the waits on the fake server in the last test. They return as soon as the
// awaited event happens, so a passing run does not spend this time.
constexpr auto kWait = 20s;
// Given both to the fake server and to every worker, so a test can compare the bearer header the
// server saw with this value.
constexpr const char* kEngineKey = "engine-key-5d8e1f";
const std::string kAgent = TOVREL_BIN_DIR "/tovrel-agent";

std::unique_ptr<FakeOpenAIServer> engine() {
  testing::FakeOpenAIOptions options;
  options.apiKey = kEngineKey;
  return FakeOpenAIServer::create(options).value();
}

// Starts a worker of either kind against the same fake server. compatibilityVerified matters only
// for a connected worker; the managed branch ignores it. The two kinds also get different model
// names, and the gateway session test relies on "served-model" being the managed one.
base::Result<std::shared_ptr<WorkerProcessExecutor>> startAgentWorker(WorkerKind kind,
                                                                      const FakeOpenAIServer& server,
                                                                      bool compatibilityVerified = true) {
  const std::vector<std::string> capabilities{"chat", "streaming"};
  if (kind == WorkerKind::kManaged) {
    return startManagedWorkerProcess(base::Context::background(), kAgent, server.baseURL(), kEngineKey,
                                     "served-model", capabilities);
  }
  return startConnectedWorkerProcess(base::Context::background(), kAgent, server.baseURL(), kEngineKey,
                                     "fake-model", capabilities, compatibilityVerified);
}

// The value columns of a line of /proc/<pid>/limits.
std::vector<std::string> limitValues(const std::string& limits, const std::string& name) {
  for (const auto& line : base::split(limits, "\n")) {
    if (!base::hasPrefix(line, name)) continue;
    auto fields = base::split(base::trimSpace(line.substr(name.size())), " ");
    // The columns are padded with runs of spaces, and splitting on one space yields an empty
    // string for each extra one. "Max core file size   0   0   bytes" ends up as {"0", "0",
    // "bytes"}.
    std::erase(fields, "");
    return fields;
  }
  // No matching line gives an empty list, so callers must check the size before indexing.
  return {};
}

TEST(AgentWorker, RunsHardenedAndAnnouncesItsIdentity) {
  auto server = engine();
  struct Case {
    WorkerKind kind;
    const char* securityLevel;
    const char* executionVariant;
  };
  for (const Case& c : {Case{WorkerKind::kManaged, "shielded", "native_managed"},
                        Case{WorkerKind::kConnected, "unshielded", "connected_endpoint"}}) {
    SCOPED_TRACE(c.securityLevel);
    auto worker = startAgentWorker(c.kind, *server);
    ASSERT_TRUE(worker) << worker.error().text();
    EXPECT_EQ((*worker)->SecurityLevel(), c.securityLevel);
    EXPECT_EQ((*worker)->ExecutionVariant(), c.executionVariant);
    // 65 bytes led by 0x04 is the uncompressed form of a point on a 256-bit elliptic curve: 1 + 32
    // + 32.
    EXPECT_EQ((*worker)->PublicKey().size(), 65u);
    EXPECT_EQ((*worker)->PublicKey()[0], '\x04');

    // Hardening is read from the kernel's view of the live process, not from what the worker
    // reports, so this has to come before Close().
    const std::string proc = "/proc/" + std::to_string((*worker)->pid());
    auto status = base::readFileBounded(proc + "/status", 1 << 16).value();
    // The newlines on both sides anchor the match to a whole line of the status file, so a longer
    // field name or value cannot satisfy it.
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nUmask:\t0077\n"), std::string::npos) << status;
    auto core = limitValues(base::readFileBounded(proc + "/limits", 1 << 16).value(), "Max core file size");
    ASSERT_GE(core.size(), 2u);
    // Columns 0 and 1 are the soft and hard limits. With the hard limit also zero, an unprivileged
    // process cannot raise the soft one again.
    EXPECT_EQ(core[0], "0");
    EXPECT_EQ(core[1], "0");

    auto closed = (*worker)->Close();
    // Close() ends the worker with SIGKILL and returns how the process ended, so an error naming
    // the signal is the expected outcome here.
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(), "signal: killed");
  }
}

TEST(AgentWorker, ManagedWorkerChecksTheEngineBeforeItsHello) {
  auto server = engine();
  server->setModelsReply(testing::FakeReply::json(503, R"({"error":"loading"})"));
  auto worker = startAgentWorker(WorkerKind::kManaged, *server);
  ASSERT_FALSE(worker);
  // The agent learns of the failed check only because the worker's output ends before an identity
  // arrives; the engine's 503 does not appear in the error.
  EXPECT_EQ(worker.error().text(), "read managed worker identity: EOF");
  EXPECT_EQ(server->chatRequestCount(), 0u);
}

TEST(AgentWorker, ConnectedWorkerProbesUnlessTheAgentDid) {
  auto server = engine();
  auto verified = startAgentWorker(WorkerKind::kConnected, *server, true);
  ASSERT_TRUE(verified) << verified.error().text();
  // Both workers share this server and its counter, so the zero must be checked before the probing
  // worker starts.
  EXPECT_EQ(server->chatRequestCount(), 0u);

  auto probed = startAgentWorker(WorkerKind::kConnected, *server, false);
  ASSERT_TRUE(probed) << probed.error().text();
  // No polling is needed: the start call returns only after the hello, and the probe's requests
  // precede that.
  EXPECT_GE(server->chatRequestCount(), 2u) << "the endpoint probe ran before the hello";

  // A request through the worker reaches the endpoint and comes back sealed.
  auto exchange = testing::SealedExchange::create((*verified)->PublicKey(), "c1",
                                                  R"({"messages":[{"role":"user","content":"hi"}]})",
                                                  "unshielded", "connected_endpoint")
                      .value();
  std::vector<Message> relayed;
  auto result = Execute(**verified, base::Context::background(), exchange.message, [&](const Message& m) {
    relayed.push_back(m);
    // An OK status accepts the message; the messages are kept in arrival order for openAnswer.
    return base::Status{};
  });
  ASSERT_TRUE(result) << result.error().text();
  auto answer = testing::openAnswer(exchange, relayed);
  EXPECT_TRUE(answer.problems.empty()) << base::join(answer.problems, "; ");
  EXPECT_NE(answer.body.find("Hello from the fake model."), std::string::npos) << answer.body;
}

TEST(AgentWorker, ServesTheGatewaySessionThroughTheManagedWorker) {
  using namespace testhelp;
  auto server = engine();
  server->setChatHandler([](const testing::FakeChatRequest& request) -> std::optional<testing::FakeReply> {
    // The search includes the quotes, so it matches only a JSON string that is exactly "stall".
    // Request r1 falls through to the server's default reply, while r2 gets one chunk and then
    // silence, which keeps its engine call open until it is cancelled.
    if (request.http.body.find("\"stall\"") == std::string::npos) return std::nullopt;
    auto reply = testing::FakeReply::events({FakeOpenAIServer::chatChunkJSON("thinking")}, false);
    reply.after = testing::FakeReply::After::kStall;
    return reply;
  });
  auto worker = startAgentWorker(WorkerKind::kManaged, *server).value();
  RunnerHarness h;
  RunnerConfig config = h.config();
  // The test keeps its own reference to the worker, because it needs the pid later to kill the
  // process and to check that it is gone.
  config.Executor = worker;
  h.start(config);
  auto session = h.admit();

  // A streamed answer, every chunk checked and opened by the gateway.
  ASSERT_TRUE(session->sendRunRequest(
      "r1", R"({"model":"client-model","stream":true,"messages":[{"role":"user","content":"hi"}]})"));
  auto answer = session->waitResponse("r1").value();
  EXPECT_TRUE(answer.problems.empty()) << base::join(answer.problems, "; ");
  ASSERT_TRUE(answer.start);
  EXPECT_EQ(answer.start->StatusCode, 200);
  EXPECT_NE(answer.start->ContentType.find("text/event-stream"), std::string::npos);
  EXPECT_GE(answer.chunks, 1u);
  EXPECT_NE(answer.body.find("data: [DONE]"), std::string::npos) << answer.body;
  ASSERT_TRUE(answer.end);
  EXPECT_FALSE(answer.end->Usage.is_null());
  auto seen = server->chatRequests().back();
  // The client asked for "client-model"; the worker put the name it was started with in its place
  // before calling the engine.
  EXPECT_EQ(seen.body["model"], "served-model");
  EXPECT_EQ(seen.http.header("Authorization"), std::string("Bearer ") + kEngineKey);

  // The gateway's cancel reaches the worker, which abandons the engine call.
  ASSERT_TRUE(
      session->sendRunRequest("r2", R"({"stream":true,"messages":[{"role":"user","content":"stall"}]})"));
  // r1 accounts for the first chat request, so a count of 2 means r2 has reached the engine.
  // Cancelling sooner could stop r2 before any engine call existed, leaving nothing for
  // waitAbandoned to observe.
  for (auto until = std::chrono::steady_clock::now() + kWait;
       server->chatRequestCount() < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(session->sendCancel("r2"));
  EXPECT_TRUE(server->waitAbandoned(1, std::chrono::milliseconds(kWait)));

  // This waits for something that must not happen, so the timeout is spent in full on success and
  // is kept short.
  EXPECT_FALSE(session->waitResponse("r2", 100ms)) << "a cancelled request gets no answer";

  // A worker that died can serve no more: the run ends with its reason and the session closes.
  ASSERT_EQ(::kill(worker->pid(), SIGKILL), 0);
  auto result = h.waitResult();
  // The outer result says whether the run ended in time; the inner one is the run's own outcome,
  // which must be an error.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "managed worker stopped: EOF");
  auto closed = session->waitClosed();
  ASSERT_TRUE(closed && *closed);
  // 1000 is the WebSocket code for a normal closure: the run fails, yet the session is still
  // closed in an orderly way.
  EXPECT_EQ((*closed)->code, 1000);
  EXPECT_EQ(h.runner->Snapshot().Gateway, GatewayPhase::kDisconnected);
  // Signal 0 delivers nothing and only tests whether the pid exists. A dead but uncollected child
  // would still count as existing, so a failure here shows that it was reaped.
  EXPECT_NE(::kill(worker->pid(), 0), 0) << "the run's end collected the worker";
}

}  // namespace
}  // namespace tovrel::provider
