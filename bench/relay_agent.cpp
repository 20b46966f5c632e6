// relay_bench_agent: the agent's side of the relay benchmarks in a process of its own. It starts
// the agent's executable as the managed worker in front of the given engine, and serves a gateway
// session with the real Runner over that worker, as a sharing runtime does, until its standard
// input ends. The benchmark (the driver, which holds the fakes) reads "ready <worker pid>" from
// its standard output once the worker has said hello.
// Usage: relay_bench_agent <gateway URL> <engine base URL> <max concurrency> <agent executable>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agent/internal/base/context.h"
#include "agent/internal/base/log.h"
#include "agent/internal/provider/gateway/runner.h"
#include "agent/internal/provider/gateway/worker_process.h"

int main(int argc, char** argv) {
  using namespace tovrel;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <gateway URL> <engine URL> <max concurrency> <agent executable>\n",
                 argv[0]);
    return 2;
  }
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto worker =
      provider::startManagedWorkerProcess(ctx, argv[4], argv[2], "", "engine-model", {"chat", "streaming"});
  if (!worker) {
    std::fprintf(stderr, "start worker: %s\n", worker.error().text().c_str());
    return 1;
  }
  provider::RunnerConfig c;
  c.GatewayURL = argv[1];
  c.ProviderToken = "bench-token";
  c.NodeID = "node_bench";
  c.ModelID = "model_bench";
  c.Capabilities = {"chat", "streaming"};
  c.MaxConcurrency = std::strtoll(argv[3], nullptr, 10);
  c.Logger = base::Logger::discard();
  c.Executor = *worker;
  auto runner = provider::NewRunner(std::move(c));
  if (!runner) {
    std::fprintf(stderr, "runner: %s\n", runner.error().text().c_str());
    return 1;
  }
  std::printf("ready %d\n", static_cast<int>((*worker)->pid()));
  std::fflush(stdout);
  // The end of standard input (the driver closed it or went away) stops the run.
  std::thread watch([cancel = cancel] {
    char buf[64];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    cancel();
  });
  watch.detach();
  auto result = (*runner)->Run(ctx);
  (void)(*worker)->Close();
  if (!result) {
    std::fprintf(stderr, "run: %s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
