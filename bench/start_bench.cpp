// The agent's own share of a sharing start: from provider.start to the snapshot's "serving" for a
// local model whose engine build and model digest are already in place (every start after the
// first of the same agent), without the engine's load and health wait.
//
// Method. One test build of the agent (tovrel-agent-fixture) runs under an owner pipe with the
// fakes of a sharing scene on 127.0.0.1 (pairing service, gateway, engine build server); it is
// paired, given one owner-only local model and started once, which installs the llama-server
// stand-in and records the model's digest; then it is stopped. Then
//   1. the installed stand-in is started here, in this process, several times with the engine
//      start the agent uses (StartManagedBackend, same model, same health interval); each run
//      takes the time from the engine's spawn (its "managed backend starting" log line) to its
//      first healthy answer. Their median is the engine's load and health wait, E;
//   2. each iteration sends provider.start over the control socket and takes the time T until a
//      state.changed event on a watching connection shows agent "running" and runtime "serving",
//      then sends provider.stop (not timed).
// The reported time per iteration is T - E: the agent's own work (settings, model lookup,
// manifest, installed-build check, identity cache, engine spawn, worker start, gateway session
// set-up and the snapshot change). The health checks run at a fixed interval, so E is nearly the
// same run to run; a start whose first check already finds the engine healthy is that interval
// shorter, which the medians keep out of the figures. Counters: median T, E, median T - E.
// Target: under 100 ms. TOVREL_BENCH_TRACE=1 prints each start's snapshot changes with their
// times, and the agent's log at the end, to see where the time goes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/tovrel-agent/agent_process_test.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/control/control_test_client.h"
#include "agent/internal/provider/engine/engine_process.h"
#include "agent/internal/testing/sharing_scene.h"

namespace {

using namespace tovrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using cmd::testagent::AgentProcess;
using provider::testclient::ControlTestClient;
using provider::testclient::Json;
using provider::testclient::OJson;

const std::string kFixtureAgent = TOVREL_BIN_DIR "/tovrel-agent-fixture";
const std::string kStandIn = TOVREL_BIN_DIR "/llama-server";
constexpr auto kPhase = std::chrono::seconds(120);

Json at(const Json& value, const std::string& pointer) {
  const Json::json_pointer p(pointer);
  return value.contains(p) ? value.at(p) : Json();
}

bool serving(const Json& s) {
  return at(s, "/agent/phase") == "running" && at(s, "/runtime/phase") == "serving";
}

// The agent, paired, configured and started once.
class StartedAgent {
 public:
  static std::unique_ptr<StartedAgent> create(std::string& why) {
    auto self = std::unique_ptr<StartedAgent>(new StartedAgent());
    auto scene = tovrel::testing::SharingScene::create(kStandIn);
    if (!scene) {
      why = scene.error().text();
      return nullptr;
    }
    self->scene_ = std::move(*scene);
    self->admitter_ = std::thread([raw = self.get()] { raw->admitSessions(); });

    AgentProcess::Options options;
    options.executable = kFixtureAgent;
    for (const auto& [key, value] : self->scene_->agentEnvironment()) options.env[key] = value;
    self->agent_.emplace(options);
    if (!self->agent_->readLine(kPhase)) {
      why = "the agent did not start: " + self->agent_->stderrText();
      return nullptr;
    }
    self->agent_->collectOutput();

    auto client = ControlTestClient::overSocket(self->scene_->socketPath());
    if (!client) {
      why = "no control connection";
      return nullptr;
    }
    self->client_.emplace(std::move(*client));
    if (!self->call("pair", OJson{{"code", tovrel::testing::kScenePairingCode}}) ||
        !self->call("config.update",
                    OJson{{"expected_revision", 1}, {"config", self->scene_->managedSettings(2)}})) {
      why = "pairing or settings failed: " + self->lastError_;
      return nullptr;
    }
    // The first start installs the engine build and hashes the model.
    if (!self->startAndWait(why) || !self->stop(why)) return nullptr;
    return self;
  }

  ~StartedAgent() {
    stopAdmitter_.store(true);
    if (admitter_.joinable()) admitter_.join();
    if (agent_) {
      agent_->closeStdin();
      (void)agent_->waitExit(kPhase);
    }
  }

  // provider.start until serving, in seconds; nullopt on a failure (why says which). A watching
  // connection of its own, opened before the clock starts, sees only this start's changes.
  std::optional<double> startAndWait(std::string& why) {
    auto watcher = ControlTestClient::overSocket(scene_->socketPath());
    if (!watcher || !call("state.watch", std::nullopt, &*watcher)) {
      why = "state.watch: " + lastError_;
      return std::nullopt;
    }
    const auto begin = Clock::now();
    if (!call("provider.start")) {
      why = "provider.start: " + lastError_;
      return std::nullopt;
    }
    while (Clock::now() - begin < kPhase) {
      auto event = watcher->read(kPhase);
      if (!event) break;
      const Json& payload = (*event)["payload"];
      if (std::getenv("TOVREL_BENCH_TRACE") != nullptr) {
        std::fprintf(stderr, "%8.1f ms %s/%s %s\n",
                     std::chrono::duration<double>(Clock::now() - begin).count() * 1e3,
                     at(payload, "/agent/phase").dump().c_str(), at(payload, "/runtime/phase").dump().c_str(),
                     at(payload, "/updated_at").dump().c_str());
      }
      if (serving(payload)) return std::chrono::duration<double>(Clock::now() - begin).count();
      if (at(payload, "/agent/phase") == "failed") {
        why = "sharing failed: " + payload.dump();
        return std::nullopt;
      }
    }
    why = "no serving snapshot in time; agent log:\n" + agent_->output();
    return std::nullopt;
  }

  // provider.stop answers once sharing has stopped.
  bool stop(std::string& why) {
    auto answer = client_->call("ui-" + std::to_string(++requests_), "provider.stop");
    if (answer && at(*answer, "/result/agent/phase") == "stopped" &&
        at(*answer, "/result/runtime/phase") == "idle") {
      return true;
    }
    why = "provider.stop: " + (answer ? answer->dump() : std::string("no answer"));
    return false;
  }

  std::string log() { return agent_->output(); }

  std::string installedEngine() const {
    return scene_->stateDirectory() + "/backends/llama.cpp-b1/linux-amd64-cpu/llama-b1/llama-server";
  }
  std::string modelPath() const { return scene_->modelPath(); }

 private:
  StartedAgent() = default;

  bool call(const std::string& method, std::optional<OJson> params = std::nullopt,
            ControlTestClient* over = nullptr) {
    ControlTestClient& c = over != nullptr ? *over : *client_;
    auto answer = c.call("ui-" + std::to_string(++requests_), method, std::move(params));
    if (answer && answer->contains("result")) return true;
    lastError_ = answer ? answer->dump() : "no answer";
    return false;
  }

  // Welcomes and admits every gateway session the starts open, as the service would.
  void admitSessions() {
    while (!stopAdmitter_.load()) {
      auto session = scene_->gateway().nextSession(200ms);
      if (!session || !(*session)->hello()) continue;
      (void)(*session)->sendWelcome(1, "ofr_bench_offer");  // the personal address maps to an offer
      (void)(*session)->sendAdmission({(*session)->modelID()});
    }
  }

  std::unique_ptr<tovrel::testing::SharingScene> scene_;
  std::optional<AgentProcess> agent_;
  std::optional<ControlTestClient> client_;
  std::thread admitter_;
  std::atomic<bool> stopAdmitter_{false};
  int requests_ = 0;
  std::string lastError_;
};

// The engine's spawn to its first healthy answer, in seconds, as the agent's engine start sees it.
std::optional<double> engineLoadAndHealth(const std::string& engine, const std::string& model,
                                          std::string& why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  base::UniqueFd logRead(fds[0]), logWrite(fds[1]);
  provider::ManagedBackendOptions options;
  options.LlamaServer = engine;
  options.ModelPath = model;
  options.Alias = "bench-model";
  options.ContextSize = 4096;
  options.Parallel = 1;
  options.Logger = base::Logger::create(logWrite.get());
  auto backend = provider::StartManagedBackend(base::Context::background(), options);
  const auto healthy = std::chrono::system_clock::now();
  if (!backend) {
    why = "engine start: " + backend.error().text();
    return std::nullopt;
  }
  (void)(*backend)->Stop();

  char buf[8192];
  const ssize_t n = ::read(logRead.get(), buf, sizeof buf);
  for (const std::string& line : base::split(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "\n")) {
    auto record = base::json::parse(line);
    if (!record || !record->is_object() || record->value("msg", "") != "managed backend starting") continue;
    auto spawned = base::parseRFC3339(record->value("time", ""));
    if (spawned) return std::chrono::duration<double>(healthy - *spawned).count();
  }
  why = "no engine start line";
  return std::nullopt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_SecondStartToServing(benchmark::State& state) {
  std::string why;
  auto agent = StartedAgent::create(why);
  if (!agent) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<double> engineRuns;
  for (int i = 0; i < 7; ++i) {
    auto e = engineLoadAndHealth(agent->installedEngine(), agent->modelPath(), why);
    if (!e) {
      state.SkipWithError(why.c_str());
      return;
    }
    engineRuns.push_back(*e);
  }
  const double engine = median(engineRuns);
  std::vector<double> starts;
  for (auto _ : state) {
    auto t = agent->startAndWait(why);
    if (!t || !agent->stop(why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    starts.push_back(*t);
    state.SetIterationTime(std::max(0.0, *t - engine));
  }
  state.counters["start_to_serving_ms"] = benchmark::Counter(median(starts) * 1e3);
  state.counters["engine_load_health_ms"] = benchmark::Counter(engine * 1e3);
  state.counters["agent_share_ms"] = benchmark::Counter((median(starts) - engine) * 1e3);
  if (std::getenv("TOVREL_BENCH_TRACE") != nullptr) std::fprintf(stderr, "%s", agent->log().c_str());
}
BENCHMARK(BM_SecondStartToServing)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
