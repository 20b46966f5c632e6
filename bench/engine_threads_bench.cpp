// One chat answer of the engine where the agent may use 2 of the computer's CPUs.
//
// Method. This process stands in for the agent under `taskset -c 0,1`: before anything else it
// limits itself to the first two CPUs it may use, and every engine it starts inherits the mask.
// It starts the llama-server stand-in with the agent's engine start (StartManagedBackend) in the
// stand-in's mode that computes each answer's 48 tokens the way the engine does on the CPU: a
// token's work shared by LLAMA_ARG_THREADS threads (unset: one per CPU of the machine, as the
// engine counts them), which spin at a barrier after each token. Each iteration times one chat
// answer over loopback, from each of three engines in turn:
//   by_agent       LLAMA_ARG_THREADS as the runtime gives it (engineThreadCount: the physical
//                  cores of the affinity mask, lowered by the cgroup's CPU quota; no variable
//                  where nothing limits the agent);
//   told           LLAMA_ARG_THREADS=2, the size of the mask;
//   left           no variable: the engine's own choice, as before the agent counted.
// Counters: each engine's median answer (by_agent_ms, told_ms, left_ms) and their ratios to
// told_ms. Target: by_agent_vs_told at most 1.2. left_vs_told shows what the count saves; on a
// machine of 2 CPUs or fewer all three agree.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/http.h"
#include "agent/internal/provider/engine/engine_process.h"
#include "agent/internal/provider/host/cpus.h"
#include "agent/internal/testing/cpu_affinity.h"

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;

const std::string kStandIn = TOVREL_BIN_DIR "/llama-server";
constexpr int kTokens = 48;

bool gPinned = false;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One started engine and its answers' times.
struct TimedEngine {
  std::shared_ptr<provider::Backend> backend;
  base::HttpRequest request;
  std::vector<double> answers;  // ms
};

base::Result<TimedEngine> startEngine(const std::string& model, std::optional<std::string> threads) {
  provider::ManagedBackendOptions options;
  options.LlamaServer = kStandIn;
  options.ModelPath = model;
  options.Alias = "bench-model";
  options.Parallel = 1;
  options.Environment = {{"TOVREL_FAKE_LLAMA_BURN_TOKENS", std::to_string(kTokens)}};
  if (threads) options.Environment["LLAMA_ARG_THREADS"] = *threads;
  TimedEngine engine;
  engine.backend = TOVREL_TRY(provider::StartManagedBackend(base::Context::background(), options));
  engine.request.method = "POST";
  engine.request.url = engine.backend->BaseURL + "/chat/completions";
  engine.request.headers = {{"Authorization", "Bearer " + engine.backend->APIKey},
                            {"Content-Type", "application/json"}};
  engine.request.body = R"({"model":"bench-model","messages":[{"role":"user","content":"Say hello"}]})";
  return engine;
}

// Each iteration asks every engine for one answer in turn, so that a change in the machine's
// load meets all three alike.
void BM_ChatAnswerOnTwoCPUs(benchmark::State& state) {
  if (!gPinned) {
    state.SkipWithError("this process could not be limited to two CPUs");
    return;
  }
  ::unsetenv("LLAMA_ARG_THREADS");
  const std::string dir = "/tmp/tovrel-threads-bench-" + std::to_string(::getpid());
  (void)base::makeDirs(dir, 0700);
  const std::string model = dir + "/tiny.gguf";
  (void)base::writeFileInPlace(model, "GGUF bench model");
  std::vector<TimedEngine> engines;  // told by the agent, told its CPUs, left to itself
  const std::optional<int> byAgentThreads = provider::engineThreadCount();
  const std::optional<std::string> byAgent =
      byAgentThreads ? std::optional<std::string>(std::to_string(*byAgentThreads)) : std::nullopt;
  for (const auto& threads : {byAgent, std::optional<std::string>("2"), std::optional<std::string>()}) {
    auto engine = startEngine(model, threads);
    if (!engine) {
      state.SkipWithError(("engine start: " + engine.error().text()).c_str());
      break;
    }
    engines.push_back(std::move(*engine));
  }
  auto client = base::HttpClient::create();
  for (auto _ : state) {
    if (engines.size() != 3) break;
    for (TimedEngine& engine : engines) {
      const auto begin = Clock::now();
      auto answer = client->perform(base::Context::background(), engine.request);
      if (!answer || answer->status != 200) {
        state.SkipWithError(answer ? ("status " + std::to_string(answer->status)).c_str()
                                   : answer.error().text().c_str());
        break;
      }
      engine.answers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
  }
  for (TimedEngine& engine : engines) (void)engine.backend->Stop();
  (void)base::removeAll(dir);
  if (engines.size() != 3) return;
  const double byAgentMs = median(engines[0].answers), told = median(engines[1].answers),
               left = median(engines[2].answers);
  state.counters["agent_threads"] = byAgentThreads.value_or(0);  // 0: no variable
  state.counters["by_agent_ms"] = byAgentMs;
  state.counters["told_ms"] = told;
  state.counters["left_ms"] = left;
  state.counters["by_agent_vs_told"] = told > 0 ? byAgentMs / told : 0;
  state.counters["left_vs_told"] = told > 0 ? left / told : 0;
}
BENCHMARK(BM_ChatAnswerOnTwoCPUs)->Iterations(21)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every one inherits the mask.
  gPinned = tovrel::testing::limitThreadToCPUs(2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
