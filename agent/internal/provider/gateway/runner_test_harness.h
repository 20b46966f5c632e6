// Test harness for the gateway session: a fake gateway on 127.0.0.1, an in-process executor, a
// runner on its own thread with shortened waits, and its log lines captured in memory.
// Used by one test thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/json.h"
#include "agent/internal/base/log.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/gateway/runner.h"
#include "agent/internal/testing/fake_executor.h"
#include "agent/internal/testing/fake_gateway.h"

namespace tovrel::provider::testhelp {

using namespace std::chrono_literals;
using testing::FakeExecutor;
using testing::FakeGateway;
using testing::FakeGatewaySession;

// Runs a Runner against a fake gateway and executor, so that a test can steer both ends of a
// session and watch the outcome. start() puts Run on the thread, which stores its final status
// under mu for waitResult(); meanwhile waitStatus() polls snapshots, and admit() takes the
// gateway's side through welcome and admission. stop() cancels the context and joins the thread,
// and has to happen before the members that the thread uses go away, so the destructor calls it.
inline constexpr auto kWait = std::chrono::seconds(20);
inline constexpr const char* kToken = "node-token-7f3a9c1d2e";
inline constexpr const char* kModel = "model_a";

// Wall-clock time and not steady time, because due() takes an absolute Unix time: due(nowMs() +
// 500) ends half a second from now.
inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Run request options for the fake gateway.
inline testing::FakeRunRequest naming(std::string modelID) {
  testing::FakeRunRequest r;
  r.modelID = std::move(modelID);
  return r;
}
inline testing::FakeRunRequest due(int64_t deadlineUnixMS) {
  testing::FakeRunRequest r;
  r.deadlineUnixMS = deadlineUnixMS;
  return r;
}
inline testing::FakeRunRequest asIdentity(std::string securityLevel, std::string executionVariant) {
  testing::FakeRunRequest r;
  r.securityLevel = std::move(securityLevel);
  r.executionVariant = std::move(executionVariant);
  return r;
}

// Log lines written to an in-memory file.
class LogCapture {
 public:
  LogCapture() : fd_(::memfd_create("runner-log", MFD_CLOEXEC)) {}
  ~LogCapture() { ::close(fd_); }
  std::shared_ptr<base::Logger> logger() const { return base::Logger::create(fd_, base::LogLevel::kDebug); }
  // pread takes its own offset and leaves the descriptor's file position alone, so reading the log
  // neither disturbs writes made through that position nor keeps a second call from starting at
  // the beginning.
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // The decoded lines whose "msg" is msg.
  std::vector<base::json::Json> lines(const std::string& msg) const {
    std::vector<base::json::Json> found;
    for (const auto& line : base::split(text(), "\n")) {
      // Pieces that do not parse are skipped, such as the empty one after the last newline.
      auto v = base::json::parse(line);
      if (v && v->is_object() && v->value("msg", "") == msg) found.push_back(*v);
    }
    return found;
  }

 private:
  int fd_;
};

class RunnerHarness {
 public:
  explicit RunnerHarness(testing::FakeGatewayOptions gatewayOptions = {}) {
    gateway = FakeGateway::create(std::move(gatewayOptions)).value();
    executor = FakeExecutor::create().value();
  }
  ~RunnerHarness() { stop(); }

  RunnerConfig config() const {
    RunnerConfig c;
    c.GatewayURL = gateway->url();
    c.ProviderToken = kToken;
    c.NodeID = "node_1";
    c.DeviceName = "test-box";
    c.RunnerVersion = "0.11.14";
    c.ModelID = kModel;
    c.BackendTreeSHA256 = "feedface";
    c.MaxConcurrency = 2;
    c.Logger = log.logger();
    c.Executor = executor;
    c.Timing.InitialBackoff = 20ms;
    c.Timing.MaxBackoff = 160ms;
    c.Timing.BackoffResetAfter = 60s;
    return c;
  }

  // runner and ctx are set before the thread exists, since its body reads both without a lock.
  // Call stop() before starting again: assigning to a std::thread that is still joinable
  // terminates the process.
  void start(RunnerConfig c) {
    runner = NewRunner(std::move(c)).value();
    std::tie(ctx, cancel) = base::Context::withCancel(base::Context::background());
    thread = std::thread([this] {
      // Run returns before mu is taken, so waitResult() can time out while the runner is still
      // working.
      auto r = runner->Run(ctx);
      std::lock_guard lock(mu);
      result = r;
      cv.notify_all();
    });
  }
  void start() { start(config()); }

  // Run's result once it returned; nullopt when it still runs after the timeout.
  std::optional<base::Status> waitResult(std::chrono::steady_clock::duration timeout = kWait) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return result.has_value(); });
    return result;
  }

  // Works before start() (cancel is still empty) and a second time (the thread is no longer
  // joinable), so a test may stop early and leave the rest to the destructor.
  void stop() {
    if (cancel) cancel();
    if (thread.joinable()) thread.join();
  }

  bool waitStatus(const std::function<bool(const RunnerStatus&)>& pred,
                  std::chrono::steady_clock::duration timeout = kWait) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(runner->Snapshot())) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One more look after the deadline catches a change that came during the last sleep.
    return pred(runner->Snapshot());
  }

  // The next session, welcomed and admitted for the model it offers.
  std::shared_ptr<FakeGatewaySession> admit() {
    auto s = gateway->nextSession().value();
    EXPECT_TRUE(s->sendWelcome());
    EXPECT_TRUE(s->sendAdmission({s->modelID()}));
    // Sending the admission does not mean the runner has handled it; the test may build on it once
    // a snapshot says so.
    EXPECT_TRUE(waitStatus([](const RunnerStatus& st) { return st.Admission == AdmissionPhase::kReady; }));
    return s;
  }

  // Declared first and so destroyed last: the log's descriptor outlives the runner that logs to
  // it.
  LogCapture log;
  std::unique_ptr<FakeGateway> gateway;
  std::shared_ptr<FakeExecutor> executor;
  std::unique_ptr<Runner> runner;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Status> result;  // guarded by mu
};

}  // namespace tovrel::provider::testhelp
