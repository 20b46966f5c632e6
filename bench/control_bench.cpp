// A control round trip as the desktop app makes it: a fresh connection to the agent's socket, one
// request, its answer, and the connection closed. The agent runs in its own process under an owner
// pipe with a private state folder. Besides this build's tovrel-agent, an agent named by
// TOVREL_BENCH_BASELINE_AGENT (an older build) runs beside it, so that both are measured in the
// same run; run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true to
// alternate them. Methods: state.get and config.get (what the app polls), models.download (a
// method the server runs off its loop: the hand-off and back) and state.get on a connection kept
// open. Counters: the median and p99 of the iterations, in microseconds, and the agent's thread
// count at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/control/control_test_client.h"

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;
using provider::testclient::ControlTestClient;
using provider::testclient::OJson;

// One agent under an owner pipe, with its state folder and socket in a temporary folder.
class RunningAgent {
 public:
  static std::unique_ptr<RunningAgent> start(const std::string& executable) {
    auto self = std::unique_ptr<RunningAgent>(new RunningAgent());
    char folder[] = "/tmp/tovrel-control-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return nullptr;
    self->folder_ = folder;
    self->socket_ = self->folder_ + "/agent.sock";
    base::ProcessSpec spec;
    spec.path = executable;
    for (const auto& entry : base::currentEnvironment()) {
      if (!base::hasPrefix(entry, "TOVREL_") && !base::hasPrefix(entry, "XDG_")) spec.env.push_back(entry);
    }
    spec.env.push_back("TOVREL_DESKTOP_OWNER=1");
    spec.env.push_back("TOVREL_PROVIDER_STATE_DIR=" + self->folder_ + "/state");
    spec.env.push_back("TOVREL_PROVIDER_SOCKET=" + self->socket_);
    spec.env.push_back("HOME=" + self->folder_);
    spec.stdinMode = base::Stdio::kPipe;
    spec.newProcessGroup = true;
    auto process = base::Process::start(spec);
    if (!process) {
      std::fprintf(stderr, "start %s: %s\n", executable.c_str(), process.error().text().c_str());
      return nullptr;
    }
    self->process_.emplace(std::move(*process));
    for (int i = 0; i < 500; ++i) {
      if (ControlTestClient::overSocket(self->socket_)) return self;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "%s: no control socket\n", executable.c_str());
    return nullptr;
  }

  ~RunningAgent() {
    if (process_) {
      process_->stdinPipe().reset();  // the owner goes away: the agent stops
      for (int i = 0; i < 250 && !process_->tryWait(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!process_->tryWait()) {
        process_->kill();
        (void)process_->wait(base::Context::background());
      }
    }
    if (!folder_.empty()) (void)base::removeAll(folder_);
  }

  const std::string& socket() const { return socket_; }

  long threads() const {
    auto text = base::readFileBounded("/proc/" + std::to_string(process_->pid()) + "/status", 1 << 16);
    if (!text) return -1;
    for (const auto& line : base::split(*text, "\n")) {
      if (base::hasPrefix(line, "Threads:")) return std::atol(line.substr(8).c_str());
    }
    return -1;
  }

 private:
  RunningAgent() = default;
  std::string folder_;
  std::string socket_;
  std::optional<base::Process> process_;
};

std::vector<std::unique_ptr<RunningAgent>> agents;  // kept for the whole run

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void report(benchmark::State& state, const std::vector<double>& micros, const RunningAgent& agent) {
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
  state.counters["agent_threads"] = static_cast<double>(agent.threads());
}

// One request per fresh connection, as the desktop app sends them.
void freshConnection(benchmark::State& state, const RunningAgent* agent, const char* method,
                     std::optional<OJson> params) {
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    auto client = ControlTestClient::overSocket(agent->socket());
    if (!client) {
      state.SkipWithError("no connection");
      return;
    }
    auto answer = client->call("ui-" + std::to_string(++n), method, params);
    if (!answer || !(answer->contains("result") || answer->contains("error"))) {
      state.SkipWithError("no answer");
      return;
    }
    client.reset();  // closed, as the app's client closes it
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  report(state, micros, *agent);
}

// state.get again and again on one connection: the part of a round trip that is not the
// connection's own set-up.
void keptConnection(benchmark::State& state, const RunningAgent* agent) {
  auto client = ControlTestClient::overSocket(agent->socket());
  if (!client) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    auto answer = client->call("ui-" + std::to_string(++n), "state.get");
    if (!answer || !answer->contains("result")) {
      state.SkipWithError("no answer");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  report(state, micros, *agent);
}

void registerFor(const std::string& name, const RunningAgent* agent) {
  const OJson download = {{"model_key", "tiny-test"}};
  benchmark::RegisterBenchmark(("FreshConnection/state.get/" + name).c_str(), freshConnection, agent,
                               "state.get", std::nullopt)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("FreshConnection/config.get/" + name).c_str(), freshConnection, agent,
                               "config.get", std::nullopt)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("FreshConnection/models.download/" + name).c_str(), freshConnection, agent,
                               "models.download", download)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("KeptConnection/state.get/" + name).c_str(), keptConnection, agent)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  base::ignoreSigpipe();
  benchmark::Initialize(&argc, argv);
  const std::vector<std::pair<std::string, std::string>> builds = {
      {"this", TOVREL_BIN_DIR "/tovrel-agent"},
      {"baseline",
       std::getenv("TOVREL_BENCH_BASELINE_AGENT") ? std::getenv("TOVREL_BENCH_BASELINE_AGENT") : ""},
  };
  for (const auto& [name, executable] : builds) {
    if (executable.empty()) continue;
    auto agent = RunningAgent::start(executable);
    if (!agent) return 1;
    registerFor(name, agent.get());
    agents.push_back(std::move(agent));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  agents.clear();
  return 0;
}
