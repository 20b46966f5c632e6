// The whole road of sharing with real processes: the agent (its test build, which takes engine
// builds from a test server) under an owner pipe, paired against a fake service, sharing a local
// model through the engine it installs and starts, or a person's own server, to a fake gateway
// that sends sealed requests and opens the answers; then stopped, or ended by SIGTERM, with no
// process of it left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/tovrel-agent/agent_process_test.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/control/control_test_client.h"
#include "agent/internal/testing/fake_openai_server.h"
#include "agent/internal/testing/sharing_scene.h"

namespace tovrel::cmd {
namespace {

using namespace std::chrono_literals;
using provider::testclient::ControlTestClient;
using provider::testclient::Json;
using provider::testclient::OJson;
using testagent::AgentProcess;
using testagent::childrenOf;
using testagent::processExists;

const std::string kFixtureAgent = TOVREL_BIN_DIR "/tovrel-agent-fixture";
const std::string kStandIn = TOVREL_BIN_DIR "/llama-server";
// Each phase (engine install and start, the gateway session, a stop) may take this long on a
// small machine under the sanitizers.
constexpr auto kPhase = std::chrono::seconds(120);

const std::string kChat = R"({"messages":[{"role":"user","content":"Say hello"}]})";
const std::string kStreamedChat = R"({"stream":true,"messages":[{"role":"user","content":"Say hello"}]})";

// The text of a streamed chat answer: the delta contents of its events, in order.
std::string streamedText(const std::string& events) {
  std::string text;
  for (const std::string& line : base::split(events, "\n")) {
    if (!base::hasPrefix(line, "data: ") || line == "data: [DONE]") continue;
    auto event = Json::parse(line.substr(6), nullptr, false);
    if (!event.is_object() || !event.contains("choices") || event["choices"].empty()) continue;
    const Json& delta = event["choices"][0]["delta"];
    if (delta.is_object() && delta.contains("content") && delta["content"].is_string()) {
      text += delta["content"].get<std::string>();
    }
  }
  return text;
}

// The value at a JSON pointer, null when absent.
Json at(const Json& value, const std::string& pointer) {
  const Json::json_pointer p(pointer);
  return value.contains(p) ? value.at(p) : Json();
}

// The executable behind a process, "" when it is gone.
std::string exeOf(pid_t pid) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Whether two processes run the same executable file, also when it has been replaced since.
bool sameImage(pid_t a, pid_t b) {
  struct stat sa {
  }, sb{};
  return ::stat(("/proc/" + std::to_string(a) + "/exe").c_str(), &sa) == 0 &&
         ::stat(("/proc/" + std::to_string(b) + "/exe").c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

class SharingE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::isRegularFile(kFixtureAgent)) << "build tovrel-agent-fixture first";
    ASSERT_TRUE(base::isRegularFile(kStandIn)) << "build the llama-server stand-in first";
    auto scene = testing::SharingScene::create(kStandIn);
    ASSERT_TRUE(scene) << scene.error().text();
    scene_ = std::move(*scene);
  }

  void TearDown() override {
    if (agent_) {
      agent_->closeStdin();
      const auto code = agent_->waitExit(kPhase);
      EXPECT_EQ(code, 0) << agentLog();
    }
    // Whatever a failed test left running goes too.
    for (pid_t pid : seen_) {
      if (processExists(pid)) ::kill(pid, SIGKILL);
    }
    agent_.reset();
    scene_.reset();
  }

  void startAgent(const std::string& executable = kFixtureAgent,
                  const std::map<std::string, std::string>& extraEnvironment = {}) {
    AgentProcess::Options options;
    options.executable = executable;
    for (const auto& [key, value] : scene_->agentEnvironment()) options.env[key] = value;
    for (const auto& [key, value] : extraEnvironment) options.env[key] = value;
    agent_.emplace(options);
    ASSERT_TRUE(agent_->readLine(kPhase)) << agent_->stderrText();  // ready: the socket listens
    agent_->collectOutput();
  }

  std::string agentLog() { return agent_ ? agent_->output() : ""; }

  // A successful call's result.
  Json call(const std::string& method, std::optional<OJson> params = std::nullopt) {
    auto answer = client_->call("ui-" + std::to_string(++requests_), method, std::move(params));
    EXPECT_TRUE(answer) << method << ": no answer";
    if (!answer) return Json();
    EXPECT_TRUE(answer->contains("result")) << method << ": " << answer->dump();
    return answer->contains("result") ? (*answer)["result"] : Json();
  }

  // Pairs, saves the settings and starts sharing.
  void pairConfigureAndStart(const OJson& settings) {
    auto client = ControlTestClient::overSocket(scene_->socketPath());
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
    const Json paired = call("pair", OJson{{"code", testing::kScenePairingCode}});
    ASSERT_EQ(paired["node"]["paired"], true) << paired.dump();
    const uint64_t revision = call("config.get")["revision"].get<uint64_t>();
    OJson next = settings;
    next["revision"] = revision + 1;
    const Json saved = call("config.update", OJson{{"expected_revision", revision}, {"config", next}});
    ASSERT_EQ(saved["revision"], revision + 1) << saved.dump();
    const Json started = call("provider.start");
    ASSERT_TRUE(started.is_object()) << started.dump();
  }

  // Polls the snapshot until `done` holds; fails at once when sharing failed.
  Json waitSnapshot(const std::function<bool(const Json&)>& done, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + kPhase;
    Json snapshot;
    while (std::chrono::steady_clock::now() < deadline) {
      snapshot = call("state.get");
      if (done(snapshot)) return snapshot;
      if (at(snapshot, "/agent/phase") == "failed") break;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "waiting for " << what << "; last snapshot " << snapshot.dump(2) << "\nagent log:\n"
                  << agentLog();
    return snapshot;
  }

  static bool serving(const Json& s) {
    return at(s, "/agent/phase") == "running" && at(s, "/runtime/phase") == "serving";
  }

  // The gateway session of the runtime, welcomed and admitted.
  std::shared_ptr<testing::FakeGatewaySession> admittedSession() {
    auto session = scene_->gateway().nextSession(kPhase);
    EXPECT_TRUE(session) << session.error().text() << "\nagent log:\n" << agentLog();
    if (!session) return nullptr;
    auto s = *session;
    EXPECT_TRUE(s->hello()) << "no hello";
    if (!s->hello()) return nullptr;
    // A personal address is served under the offer id the gateway maps it to.
    EXPECT_TRUE(s->sendWelcome(1, "ofr_e2e_offer"));
    EXPECT_TRUE(s->sendAdmission({s->modelID()}));
    return s;
  }

  // Sends a plain and a streamed chat request; both answers open cleanly and carry the reply.
  void expectAnswers(testing::FakeGatewaySession& session, const std::string& reply) {
    struct Case {
      const char* id;
      const std::string& body;
      bool streamed;
    };
    for (const Case& c : {Case{"run-plain", kChat, false}, Case{"run-streamed", kStreamedChat, true}}) {
      SCOPED_TRACE(c.id);
      ASSERT_TRUE(session.sendRunRequest(c.id, c.body));
      auto answer = session.waitResponse(c.id, kPhase);
      ASSERT_TRUE(answer) << answer.error().text() << "\nagent log:\n" << agentLog();
      EXPECT_TRUE(answer->problems.empty()) << base::join(answer->problems, "; ");
      ASSERT_FALSE(answer->failure) << answer->failure->Code << ": " << answer->failure->Message;
      ASSERT_TRUE(answer->start);
      EXPECT_EQ(answer->start->StatusCode, 200);
      ASSERT_TRUE(answer->end);
      if (c.streamed) {
        EXPECT_NE(answer->start->ContentType.find("text/event-stream"), std::string::npos);
        EXPECT_NE(answer->body.find("data: [DONE]"), std::string::npos) << answer->body;
        EXPECT_EQ(streamedText(answer->body), reply) << answer->body;
      } else {
        auto body = Json::parse(answer->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << answer->body;
        EXPECT_EQ(body["choices"][0]["message"]["content"], reply) << answer->body;
      }
    }
  }

  // The agent's children now: the engine (when there is one) and the worker. Remembered so that
  // their end can be checked after the agent let them go.
  std::vector<pid_t> expectChildren(bool withEngine) {
    const std::vector<pid_t> children = childrenOf(agent_->pid());
    seen_.insert(children.begin(), children.end());
    size_t engines = 0, workers = 0;
    std::string seen;
    for (pid_t pid : children) {
      const std::string exe = exeOf(pid);
      seen += std::to_string(pid) + " " + exe + "\n";
      if (base::hasSuffix(exe, "/llama-server") &&
          base::hasPrefix(exe, scene_->stateDirectory() + "/backends/")) {
        ++engines;
      } else if (sameImage(pid, agent_->pid())) {
        ++workers;
      }
    }
    EXPECT_EQ(engines, withEngine ? 1u : 0u) << seen;
    EXPECT_EQ(workers, 1u) << seen;
    return children;
  }

  // Every process of the runtime has ended (and the agent has none left).
  void expectGone(const std::vector<pid_t>& pids) {
    const auto deadline = std::chrono::steady_clock::now() + kPhase;
    auto left = [&] {
      std::vector<pid_t> alive;
      for (pid_t pid : pids) {
        if (processExists(pid)) alive.push_back(pid);
      }
      return alive;
    };
    auto children = [&] {
      return agent_ && processExists(agent_->pid()) ? childrenOf(agent_->pid()) : std::vector<pid_t>{};
    };
    while ((!left().empty() || !children().empty()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    for (pid_t pid : left()) ADD_FAILURE() << "process " << pid << " (" << exeOf(pid) << ") is still there";
    for (pid_t pid : children()) ADD_FAILURE() << "agent child " << pid << " (" << exeOf(pid) << ")";
  }

  // Starts the agent and shares the local model until it serves; its gateway session and engine.
  void serveLocalModel(std::shared_ptr<testing::FakeGatewaySession>& session, pid_t& engine) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    ASSERT_NO_FATAL_FAILURE(pairConfigureAndStart(scene_->managedSettings(0)));
    ASSERT_NO_FATAL_FAILURE(awaitServing(session, engine));
  }

  // The started runtime's gateway session, once it serves, and its engine.
  void awaitServing(std::shared_ptr<testing::FakeGatewaySession>& session, pid_t& engine) {
    session = admittedSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(serving(waitSnapshot(serving, "serving")));
    for (pid_t pid : expectChildren(true)) {
      if (base::hasSuffix(exeOf(pid), "/llama-server")) engine = pid;
    }
    ASSERT_GT(engine, 0);
  }

  // A process of the runtime killed while a streamed answer is under way: the request's
  // request_failed reaches the gateway before the session's close (nothing is read after a close
  // frame), and sharing ends as a failure; that snapshot.
  Json killMidAnswer(testing::FakeGatewaySession& session, pid_t victim, const std::string& id) {
    EXPECT_TRUE(session.sendRunRequest(id, kStreamedChat));
    EXPECT_TRUE(session.waitAnswerUnderWay(id, kPhase)) << agentLog();
    EXPECT_EQ(::kill(victim, SIGKILL), 0);
    auto closed = session.waitClosed(kPhase);
    EXPECT_TRUE(closed && *closed) << "the session ends with a close frame";
    if (closed && *closed) {
      EXPECT_EQ((*closed)->code, 1000);
      EXPECT_EQ((*closed)->reason, "provider stopping");
    }
    auto answer = session.waitResponse(id, kPhase);
    EXPECT_TRUE(answer) << answer.error().text();
    if (answer) {
      EXPECT_TRUE(answer->start);
      EXPECT_GT(answer->chunks, 0u);
      EXPECT_FALSE(answer->end);
      EXPECT_TRUE(answer->failure);
      if (answer->failure) {
        EXPECT_EQ(answer->failure->Code, "worker_error");
      }
    }
    return waitSnapshot([](const Json& s) { return at(s, "/agent/phase") == "failed"; }, "the failure");
  }

  std::unique_ptr<testing::SharingScene> scene_;
  std::optional<AgentProcess> agent_;
  std::optional<ControlTestClient> client_;
  std::set<pid_t> seen_;
  int requests_ = 0;
};

TEST_F(SharingE2ETest, SharesALocalModelThroughTheEngineItInstalls) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_NO_FATAL_FAILURE(pairConfigureAndStart(scene_->managedSettings(0)));
  auto session = admittedSession();
  ASSERT_TRUE(session);
  const Json running = waitSnapshot(serving, "serving");
  ASSERT_TRUE(serving(running));
  EXPECT_EQ(running["runtime"]["service_id"], "svc-local");
  EXPECT_EQ(running["runtime"]["model_key"], scene_->modelKey());
  EXPECT_EQ(running["runtime"]["engine"], "cpu");
  EXPECT_EQ(running["agent"]["process_id"], agent_->pid());
  EXPECT_EQ(scene_->engineDownloads(), 1u);
  EXPECT_EQ(session->hello()->Offers.at(0).RequestedAlias, "my/tiny_chat");
  const auto runtime = expectChildren(true);

  expectAnswers(*session, "Hello from the local engine.");
  const Json counted = waitSnapshot(
      [](const Json& s) {
        const Json served = at(s, "/activity/requests_served");
        return at(s, "/node/gateway") == "connected" && at(s, "/node/admission") == "ready" &&
               served.is_number() && served.get<int64_t>() >= 2;
      },
      "the answers counted");
  EXPECT_EQ(counted["activity"]["requests_failed"], 0);

  const Json stopped = call("provider.stop");
  EXPECT_EQ(stopped["agent"]["phase"], "stopped") << stopped.dump();
  EXPECT_EQ(stopped["runtime"]["phase"], "idle") << stopped.dump();
  EXPECT_FALSE(stopped.contains("last_error")) << stopped.dump();
  EXPECT_TRUE(session->waitClosed(kPhase));
  expectGone(runtime);
}

TEST_F(SharingE2ETest, SharesAPersonsOwnServerThroughTheConnectedWorker) {
  auto server = testing::FakeOpenAIServer::create();
  ASSERT_TRUE(server) << server.error().text();
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_NO_FATAL_FAILURE(
      pairConfigureAndStart(testing::SharingScene::connectedSettings(0, (*server)->baseURL(), "fake-model")));
  auto session = admittedSession();
  ASSERT_TRUE(session);
  const Json running = waitSnapshot(serving, "serving");
  ASSERT_TRUE(serving(running));
  EXPECT_EQ(running["runtime"]["service_id"], "svc-connected");
  EXPECT_EQ(running["runtime"]["model_key"], "fake-model");
  EXPECT_EQ(session->hello()->Offers.at(0).RequestedAlias, "my/my_server");
  EXPECT_EQ(scene_->engineDownloads(), 0u);
  const auto runtime = expectChildren(false);

  const size_t probes = (*server)->chatRequestCount();
  expectAnswers(*session, "Hello from the fake model.");
  EXPECT_EQ((*server)->chatRequestCount(), probes + 2);
  EXPECT_EQ((*server)->chatRequests().back().body["model"], "fake-model");

  const Json stopped = call("provider.stop");
  EXPECT_EQ(stopped["agent"]["phase"], "stopped") << stopped.dump();
  EXPECT_EQ(stopped["runtime"]["phase"], "idle") << stopped.dump();
  EXPECT_TRUE(session->waitClosed(kPhase));
  expectGone(runtime);
}

TEST_F(SharingE2ETest, TerminationWhileServingStopsEverythingAndExitsCleanly) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_NO_FATAL_FAILURE(pairConfigureAndStart(scene_->managedSettings(0)));
  auto session = admittedSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(serving(waitSnapshot(serving, "serving")));
  auto runtime = expectChildren(true);
  runtime.push_back(agent_->pid());

  agent_->signal(SIGTERM);
  EXPECT_EQ(agent_->waitExit(kPhase), 0) << agentLog();
  EXPECT_EQ(agent_->stderrText(), "");
  EXPECT_TRUE(session->waitClosed(kPhase));
  expectGone(runtime);
  EXPECT_FALSE(base::pathExists(scene_->socketPath()));
  agent_.reset();
}

// A package upgrade renames a new file over the agent's executable while the agent runs. Sharing
// started afterwards still serves: the worker is the agent's own running build, not whatever
// now lies at its path.
TEST_F(SharingE2ETest, SharingStartsAfterTheAgentsFileWasReplacedUnderIt) {
  const std::string installed = scene_->dir() + "/installed/tovrel-agent";
  ASSERT_TRUE(std::filesystem::create_directory(scene_->dir() + "/installed"));
  std::filesystem::copy_file(kFixtureAgent, installed);
  ASSERT_NO_FATAL_FAILURE(startAgent(installed));
  const std::string next = scene_->dir() + "/installed/tovrel-agent.dpkg-new";
  ASSERT_TRUE(base::writeFileInPlace(next, "#!/bin/sh\nexit 1\n", 0755));
  ASSERT_EQ(::rename(next.c_str(), installed.c_str()), 0);

  ASSERT_NO_FATAL_FAILURE(pairConfigureAndStart(scene_->managedSettings(0)));
  auto session = admittedSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(serving(waitSnapshot(serving, "serving")));
  expectChildren(true);
  expectAnswers(*session, "Hello from the local engine.");
}

// An engine that dies while it streams an answer ends the runtime: the request in flight is
// answered as failed before the gateway session closes, the person sees the failure with the
// engine's end, and sharing starts again. Many times over, since which came first was once a race.
TEST_F(SharingE2ETest, AnEngineKilledMidAnswerFailsTheRequestThenEndsTheRuntime) {
  std::string reply;
  for (int i = 0; i < 500; ++i) reply += i == 0 ? "word" : " word";
  ASSERT_NO_FATAL_FAILURE(startAgent(
      kFixtureAgent, {{"TOVREL_FAKE_LLAMA_TOKEN_DELAY_MS", "20"}, {"TOVREL_FAKE_LLAMA_REPLY", reply}}));
  ASSERT_NO_FATAL_FAILURE(pairConfigureAndStart(scene_->managedSettings(0)));
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run > 0) {
      ASSERT_TRUE(call("provider.start").is_object());
    }
    std::shared_ptr<testing::FakeGatewaySession> session;
    pid_t engine = -1;
    ASSERT_NO_FATAL_FAILURE(awaitServing(session, engine));
    const Json failed = killMidAnswer(*session, engine, "run-" + std::to_string(run));
    ASSERT_FALSE(::testing::Test::HasFailure()) << agentLog();
    EXPECT_EQ(at(failed, "/last_error/code"), "runtime_failed") << failed.dump();
    EXPECT_TRUE(base::hasPrefix(at(failed, "/last_error/message").get<std::string>(),
                                "llama-server exited while serving: signal: killed"))
        << failed.dump();
    EXPECT_EQ(at(failed, "/runtime/phase"), "failed") << failed.dump();
  }
  EXPECT_NE(agentLog().find("sharing stopped with a problem"), std::string::npos) << agentLog();
}

// A worker that dies while it serves ends the runtime the same way, with its reason, instead of
// failing every later request while the snapshot says serving; nothing of the runtime is left,
// not even a worker nobody collected.
TEST_F(SharingE2ETest, AWorkerKilledMidAnswerFailsTheRequestThenEndsTheRuntime) {
  ASSERT_NO_FATAL_FAILURE(startAgent(kFixtureAgent, {{"TOVREL_FAKE_LLAMA_TOKEN_DELAY_MS", "200"}}));
  ASSERT_NO_FATAL_FAILURE(pairConfigureAndStart(scene_->managedSettings(0)));
  std::shared_ptr<testing::FakeGatewaySession> session;
  pid_t engine = -1;
  ASSERT_NO_FATAL_FAILURE(awaitServing(session, engine));
  const auto runtime = expectChildren(true);
  pid_t worker = -1;
  for (pid_t pid : runtime) {
    if (pid != engine) worker = pid;
  }
  const Json failed = killMidAnswer(*session, worker, "run-1");
  EXPECT_EQ(at(failed, "/last_error/code"), "runtime_failed") << failed.dump();
  EXPECT_EQ(at(failed, "/last_error/message"), "managed worker stopped: EOF") << failed.dump();
  EXPECT_EQ(at(failed, "/runtime/phase"), "failed") << failed.dump();
  expectGone(runtime);
}

// The person's server answering with a status that no HTTP answer has fails that one request;
// the node serves the next ones.
TEST_F(SharingE2ETest, AnEndpointStatusOutside100To599FailsOnlyThatRequest) {
  auto server = testing::FakeOpenAIServer::create();
  ASSERT_TRUE(server) << server.error().text();
  const std::string kPrefix = "answer with: ";
  (*server)->setChatHandler(
      [kPrefix](const testing::FakeChatRequest& r) -> std::optional<testing::FakeReply> {
        const Json content = at(r.body, "/messages/0/content");
        if (!content.is_string()) return std::nullopt;
        const std::string text = content.get<std::string>();
        if (!base::hasPrefix(text, kPrefix)) return std::nullopt;
        testing::FakeReply reply;
        reply.raw =
            text.substr(kPrefix.size()) + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        return reply;
      });
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_NO_FATAL_FAILURE(
      pairConfigureAndStart(testing::SharingScene::connectedSettings(0, (*server)->baseURL(), "fake-model")));
  auto session = admittedSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(serving(waitSnapshot(serving, "serving")));

  int n = 0;
  for (const char* statusLine : {"HTTP/1.1 600 High", "HTTP/1.1 999 Nine", "HTTP/2001200 OK"}) {
    SCOPED_TRACE(statusLine);
    const std::string id = "odd-" + std::to_string(++n);
    OJson body;
    body["messages"] = OJson::array({OJson{{"role", "user"}, {"content", kPrefix + statusLine}}});
    ASSERT_TRUE(session->sendRunRequest(id, body.dump()));
    auto answer = session->waitResponse(id, kPhase);
    ASSERT_TRUE(answer) << answer.error().text() << "\nagent log:\n" << agentLog();
    EXPECT_FALSE(answer->start);
    ASSERT_TRUE(answer->failure);
    EXPECT_EQ(answer->failure->Code, "worker_error");
    EXPECT_EQ(answer->failure->Message, "connected backend could not complete the request");
  }
  expectAnswers(*session, "Hello from the fake model.");
  const Json after = call("state.get");
  EXPECT_TRUE(serving(after)) << after.dump();
  EXPECT_FALSE(after.contains("last_error")) << after.dump();
}

// A killed agent cleans nothing up itself: the engine, which holds the model in memory, must not
// outlive it, also when the task that started it ended long before.
TEST_F(SharingE2ETest, TheEngineEndsWithAKilledAgent) {
  std::shared_ptr<testing::FakeGatewaySession> session;
  pid_t engine = -1;
  ASSERT_NO_FATAL_FAILURE(serveLocalModel(session, engine));

  agent_->signal(SIGKILL);
  EXPECT_EQ(agent_->waitExit(kPhase), -SIGKILL);
  agent_.reset();
  // Gone, or ended and waiting for whoever took it over to reap it.
  auto running = [&] {
    auto stat = base::readFileBounded("/proc/" + std::to_string(engine) + "/stat", 4096);
    if (!stat) return false;
    const size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
  };
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running()) << "the engine outlived the agent";
}

}  // namespace
}  // namespace tovrel::cmd
