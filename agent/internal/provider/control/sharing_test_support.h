// For tests only: what the sharing and engine-test tests share: a fake gateway with an
// in-process executor behind runtimes that the controller's start hooks build (a real Runner and
// RuntimeSession, no engine and no worker), the options each start received, a paired state
// folder, and the history of committed snapshots. One test owns each object.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/provider/control/controller.h"
#include "agent/internal/provider/control/controller_test_support.h"
#include "agent/internal/testing/fake_executor.h"
#include "agent/internal/testing/fake_gateway.h"

namespace tovrel::provider::testsupport {

inline constexpr const char* kNodeToken = "tvr_node_secret0123";

// Every committed snapshot, in order, from the moment it is attached.
class SnapshotHistory {
 public:
  void attach(ControlStateStore& store) {
    store.setObserver([this](const ControlSnapshot& s) {
      std::lock_guard lock(mu_);
      all_.push_back(s);
    });
  }
  std::vector<ControlSnapshot> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  bool any(const std::function<bool(const ControlSnapshot&)>& pred) const {
    for (const auto& s : all()) {
      if (pred(s)) return true;
    }
    return false;
  }
  size_t count(const std::function<bool(const ControlSnapshot&)>& pred) const {
    size_t n = 0;
    for (const auto& s : all()) n += pred(s) ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ControlSnapshot> all_;
};

// Builds sessions for the controller's start hooks over one fake gateway and executor.
class FakeRuntimes {
 public:
  FakeRuntimes() {
    gateway = testing::FakeGateway::create().value();
    executor = testing::FakeExecutor::create().value();
  }

  // A hook for ControllerTestHooks::startRuntime.
  auto managedHook() {
    return [this](const base::Context& ctx,
                  RuntimeOptions options) -> base::Result<std::shared_ptr<RuntimeSession>> {
      {
        std::lock_guard lock(mu_);
        managed_.push_back(options);
      }
      return start(ctx, options.GatewayURL, options.ProviderToken, options.NodeID, options.Capabilities);
    };
  }
  // A hook for ControllerTestHooks::startConnectedRuntime.
  auto connectedHook() {
    return [this](const base::Context& ctx,
                  ConnectedRuntimeOptions options) -> base::Result<std::shared_ptr<RuntimeSession>> {
      {
        std::lock_guard lock(mu_);
        connected_.push_back(options);
      }
      return start(ctx, options.GatewayURL, options.ProviderToken, options.NodeID, options.Capabilities);
    };
  }

  // Replaces the outcome of later starts: a failure, or a wait until the start's context ends.
  void failWith(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
  }
  void holdStarts(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return held_ > 0; });
  }

  std::vector<RuntimeOptions> managed() const {
    std::lock_guard lock(mu_);
    return managed_;
  }
  std::vector<ConnectedRuntimeOptions> connected() const {
    std::lock_guard lock(mu_);
    return connected_;
  }
  // Ends the runtime context of the last session, as if it had stopped by itself.
  void endLastRuntime() {
    std::lock_guard lock(mu_);
    if (lastCancel_) lastCancel_();
  }

  std::unique_ptr<testing::FakeGateway> gateway;
  std::shared_ptr<testing::FakeExecutor> executor;

 private:
  base::Result<std::shared_ptr<RuntimeSession>> start(const base::Context& ctx, const std::string& url,
                                                      const std::string& token, const std::string& node,
                                                      const std::vector<std::string>& capabilities) {
    {
      std::unique_lock lock(mu_);
      if (failure_) return base::fail(*failure_);
      if (hold_) {
        ++held_;
        cv_.notify_all();
        lock.unlock();
        ctx.wait();
        return base::fail(ctx.errOrCanceled());
      }
    }
    RunnerConfig config;
    config.GatewayURL = url;
    config.ProviderToken = token;
    config.NodeID = node;
    config.DeviceName = "test-box";
    config.RunnerVersion = "0.11.14";
    config.ModelID = "model_a";
    config.Capabilities = capabilities;
    config.MaxConcurrency = 1;
    config.Logger = base::Logger::discard();
    config.Executor = executor;
    config.Timing.InitialBackoff = std::chrono::milliseconds(20);
    config.Timing.MaxBackoff = std::chrono::milliseconds(100);
    auto runner = NewRunner(std::move(config));
    if (!runner) return base::fail(runner.error());
    auto [runtimeCtx, cancel] = base::Context::withCancel(ctx);
    {
      std::lock_guard lock(mu_);
      lastCancel_ = cancel;
    }
    return RuntimeSession::launch(runtimeCtx, cancel, nullptr, std::move(*runner));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RuntimeOptions> managed_;             // guarded by mu_
  std::vector<ConnectedRuntimeOptions> connected_;  // guarded by mu_
  std::optional<base::Error> failure_;              // guarded by mu_
  bool hold_ = false;                               // guarded by mu_
  int held_ = 0;                                    // guarded by mu_
  base::CancelFunc lastCancel_;                     // guarded by mu_
};

// Writes a credential for the gateway into the state folder.
inline void writeCredential(const testtree::FixtureTree& tree, const std::string& gatewayURL) {
  tree.write("state/credential.json",
             R"({"gateway":")" + gatewayURL + R"(","node_id":"node_1","node_token":")" + kNodeToken + R"("})",
             0600);
}

}  // namespace tovrel::provider::testsupport
