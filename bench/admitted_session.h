// The stage of the benchmarks that send run requests through the gateway session: a Runner over
// the given executor, on a fake gateway's session that has been welcomed and admitted. Used from
// the benchmark's own thread; the Runner runs on a thread of its own until destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/log.h"
#include "agent/internal/provider/gateway/execution_environment.h"
#include "agent/internal/provider/gateway/runner.h"
#include "agent/internal/testing/fake_gateway.h"

namespace tovrel::bench {

struct AdmittedSession {
  AdmittedSession(std::shared_ptr<provider::ExecutionEnvironment> executor, const std::string& modelID,
                  std::vector<std::string> capabilities = {},
                  testing::FakeGatewayOptions gatewayOptions = {}) {
    gateway = testing::FakeGateway::create(std::move(gatewayOptions)).value();
    provider::RunnerConfig c;
    c.GatewayURL = gateway->url();
    c.ProviderToken = "bench-token";
    c.NodeID = "node_bench";
    c.ModelID = modelID;
    c.Capabilities = std::move(capabilities);
    c.MaxConcurrency = 64;
    c.Logger = base::Logger::discard();
    c.Executor = std::move(executor);
    runner = provider::NewRunner(std::move(c)).value();
    std::tie(ctx, cancel) = base::Context::withCancel(base::Context::background());
    thread = std::thread([this] { (void)runner->Run(ctx); });
    session = gateway->nextSession().value();
    (void)session->sendWelcome(60);
    (void)session->sendAdmission({modelID});
    while (runner->Snapshot().Admission != provider::AdmissionPhase::kReady) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~AdmittedSession() {
    cancel();
    thread.join();
  }
  AdmittedSession(const AdmittedSession&) = delete;
  AdmittedSession& operator=(const AdmittedSession&) = delete;

  std::string nextID() { return "req-" + std::to_string(counter++); }

  std::unique_ptr<testing::FakeGateway> gateway;
  std::unique_ptr<provider::Runner> runner;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  std::shared_ptr<testing::FakeGatewaySession> session;
  uint64_t counter = 0;
};

}  // namespace tovrel::bench
