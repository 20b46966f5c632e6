// The diagnostics report (Diagnostics of the controller) on this computer, against the cost of
// starting its programs.
//   BM_ReportHere: the report as this computer is (most graphics tools missing: lookups only).
//   BM_ReportSlowNvidiaSmi: the same with a fake nvidia-smi first on PATH that sleeps 30 s; the
//     NVIDIA query and the nine driver checks run together, so the report takes about the
//     runner's 6 seconds, not the 35-second budget.
//   BM_ProgramStart: one run of /bin/true through the runner: the start-up cost of one program.
// Counters of the report runs: programs_run (runs through the runner in one report, found or not),
// programs_started (those that were found and started), startup_ms (programs_started times the
// median start-up cost of BM_ProgramStart's runs: what program start-up adds when run one after
// another, an upper bound since the nine checks start together) and startup_share
// (startup_ms / report time). Targets: under 1 s here; about 6 s with the slow nvidia-smi.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/provider/control/controller.h"
#include "agent/internal/provider/control/controller_test_support.h"
#include "agent/internal/provider/host/diagnostics_report.h"

namespace {

using namespace tovrel;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Median milliseconds of starting and ending /bin/true through the runner.
double programStartMillis() {
  static const double median = [] {
    std::vector<double> runs;
    for (int i = 0; i < 21; ++i) {
      const auto t = Clock::now();
      (void)provider::runDiagnosticCommand(base::Context::background(), "/bin/true", {});
      runs.push_back(msSince(t));
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }();
  return median;
}

// How many programs one report runs and how many of them were found and started.
std::pair<int, int> countPrograms(const provider::DiagnosticsInputs& inputs) {
  std::atomic<int> run{0}, started{0};
  provider::DiagnosticProbe counting = [&](const base::Context& ctx, const std::string& name,
                                           const std::vector<std::string>& args) {
    ++run;
    provider::DiagnosticResult r = provider::runDiagnosticCommand(ctx, name, args);
    if (r.output != provider::kCommandNotFoundText) ++started;
    return r;
  };
  (void)provider::diagnosticsReport(base::Context::background(), inputs, nullptr, counting);
  return {run.load(), started.load()};
}

void runReport(benchmark::State& state, bool slowNvidiaSmi) {
  provider::testtree::FixtureTree tree;
  const char* oldPath = std::getenv("PATH");
  const std::string path = oldPath != nullptr ? oldPath : "/usr/bin:/bin";
  if (slowNvidiaSmi) {
    tree.script("bin/nvidia-smi", "exec sleep 30");
    ::setenv("PATH", (tree.path("bin") + ":" + path).c_str(), 1);
  }
  auto options = provider::testsupport::hermeticControllerOptions(
      tree, base::Logger::discard(), std::make_shared<provider::testsupport::FakeCredentialStore>());
  options.Runtime.RunnerVersion = "0.11.14";
  auto controller = provider::NewAgentController(base::Context::background(), options);
  if (!controller) {
    state.SkipWithError(controller.error().text().c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    benchmark::DoNotOptimize((*controller)->Diagnostics(base::Context::background()));
    const double ms = msSince(t);
    total += ms;
    state.SetIterationTime(ms / 1000);
  }
  provider::DiagnosticsInputs inputs;
  inputs.stateDirectory = options.StateDirectory;
  const auto [run, started] = countPrograms(inputs);
  const double startup = started * programStartMillis();
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["programs_run"] = run;
  state.counters["programs_started"] = started;
  state.counters["startup_ms"] = startup;
  state.counters["startup_share"] = startup / mean;
  (*controller)->Close();
  ::setenv("PATH", path.c_str(), 1);
}

void BM_ReportHere(benchmark::State& state) { runReport(state, false); }
void BM_ReportSlowNvidiaSmi(benchmark::State& state) { runReport(state, true); }

void BM_ProgramStart(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(provider::runDiagnosticCommand(base::Context::background(), "/bin/true", {}));
  }
}

}  // namespace

BENCHMARK(BM_ReportHere)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ReportSlowNvidiaSmi)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ProgramStart)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
