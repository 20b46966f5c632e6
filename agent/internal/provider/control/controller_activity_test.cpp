// The controller's one activity across its parts: sharing, the engine test, settings and pairing
// refuse each other while one runs, the engine test's result outlives the controller, shutdown refuses them
// all, and a task whose thread cannot start leaves nothing that still counts as running.
#include <gtest/gtest.h>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/control/controller.h"
#include "agent/internal/provider/control/sharing_test_support.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::managedService;
using testsupport::settingsAt;

const std::string kBusy = "Stop sharing or finish the current test before testing the engine.";

class ControllerActivityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (c_) (void)c_->Close();
  }

  AgentControllerConfig options() {
    auto o = testsupport::hermeticControllerOptions(tree_, base::Logger::discard(),
                                                    std::make_shared<testsupport::FakeCredentialStore>());
    o.Hooks.startRuntime = runtimes_.managedHook();
    return o;
  }

  // A paired controller on a fresh state folder with one unlisted model configured.
  AgentController& make(AgentControllerConfig o) {
    if (c_) (void)c_->Close();
    (void)base::removeAll(tree_.path("state"));
    testsupport::writeCredential(tree_, runtimes_.gateway->url());
    auto made = NewAgentController(base::Context::background(), std::move(o));
    EXPECT_TRUE(made) << made.error().text();
    c_ = *made;
    EXPECT_TRUE(c_->UpdateConfig(1, settingsAt(2, {service()})));
    return *c_;
  }

  ServiceConfig service() {
    return managedService(localModelKey(tree_.write("models/___.gguf", "unlisted model bytes")));
  }
  ControlSnapshot snapshot() const { return c_->state().Snapshot(); }
  bool waitFor(const std::function<bool(const ControlSnapshot&)>& pred) const {
    return eventually([&] { return pred(snapshot()); });
  }

  testtree::FixtureTree tree_;
  testsupport::FakeRuntimes runtimes_;
  std::shared_ptr<AgentController> c_;
};

TEST_F(ControllerActivityTest, SharingRefusesTheTestSettingsAndPairingUntilItEnds) {
  AgentController& c = make(options());
  ASSERT_TRUE(c.StartAsync());
  ASSERT_TRUE(waitFor([](const ControlSnapshot& s) { return s.Runtime.Phase == "serving"; }));
  auto refused = c.TestEngine();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kBusy);
  EXPECT_TRUE(isAgentError(c.UpdateConfig(2, settingsAt(3)).error(), ErrProviderRunning()));
  ASSERT_TRUE(c.Stop());
  EXPECT_TRUE(c.UpdateConfig(2, settingsAt(3, {service()})));

  // While the engine starts: settings and pairing wait, and so does the test; shutdown then
  // refuses every new start.
  runtimes_.holdStarts(true);
  ASSERT_TRUE(c.StartAsync());
  ASSERT_TRUE(runtimes_.waitHeld());
  EXPECT_TRUE(isAgentError(c.UpdateConfig(3, settingsAt(4)).error(), ErrProviderRunning()));
  EXPECT_TRUE(
      isAgentError(c.Pair(base::Context::background(), "ABCD2345EFGH").error(), ErrProviderRunning()));
  EXPECT_EQ(c.TestEngine().error().text(), kBusy);
  ASSERT_TRUE(c.Close());
  EXPECT_EQ(snapshot().Agent.Phase, "stopped");
  EXPECT_FALSE(c.StartAsync());
  EXPECT_FALSE(c.TestEngine());
}

// The engine test's refusals of sharing and settings, the controller's stop that ends it, and the
// kept result after a restart.
TEST_F(ControllerActivityTest, TheEngineTestRefusesSharingAndSettingsUntilStopped) {
  auto models = testing::HttpServer::create().value();
  models->handle("/diag.gguf", [](const testing::HttpServerRequest&, testing::HttpResponseWriter& w) {
    w.begin(200, {{"Content-Length", "16"}});
    w.write("diag");
    w.pause(60s);
  });
  auto o = options();
  o.Hooks.DiagnosticModel = CatalogModelArtifact{"stories-test.gguf",
                                                 base::sha256Hex("diagnostic model"),
                                                 16,
                                                 "direct_download",
                                                 {models->url() + "/diag.gguf"}};
  AgentController& c = make(o);
  ASSERT_TRUE(c.TestEngine());
  ASSERT_TRUE(models->waitForRequests(1, 30s));

  auto share = c.StartAsync();
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().text(), "Finish or stop the engine test before sharing.");
  auto change = c.UpdateConfig(2, settingsAt(3));
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().text(), "Finish or stop the engine test before changing settings.");

  ASSERT_TRUE(c.Stop());
  ASSERT_TRUE(snapshot().EngineTest);
  EXPECT_EQ(snapshot().EngineTest->Phase, "cancelled");
  EXPECT_TRUE(runtimes_.managed().empty());

  // The stored result is shown after a restart.
  ASSERT_TRUE(c.Close());
  auto again = NewAgentController(base::Context::background(), std::move(o));
  ASSERT_TRUE(again) << again.error().text();
  c_ = *again;
  ASSERT_TRUE(snapshot().EngineTest);
  EXPECT_EQ(snapshot().EngineTest->Phase, "cancelled");
}

// A task whose thread cannot start fails what it began and leaves nothing behind for a stop, a
// setting or the next start to wait on.
TEST_F(ControllerActivityTest, TaskWithoutAThreadLeavesNothingRunning) {
  const auto noThreadFor = [](std::string task) {
    return [task](std::string_view name, const std::function<base::Status()>& start) -> base::Status {
      if (name == task) return base::fail("Resource temporarily unavailable");
      return start();
    };
  };
  {
    SCOPED_TRACE("host sensors");
    auto o = options();
    o.Hooks.spawnTaskThread = noThreadFor("host sensors");
    auto made = NewAgentController(base::Context::background(), std::move(o));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "start the host sensors task: Resource temporarily unavailable");
  }
  {
    SCOPED_TRACE("engine test");
    const std::string message = "start the engine test task: Resource temporarily unavailable";
    auto o = options();
    o.Hooks.spawnTaskThread = noThreadFor("engine test");
    AgentController& c = make(std::move(o));
    ASSERT_TRUE(c.TestEngine());
    const auto test = snapshot().EngineTest;
    ASSERT_TRUE(test);
    EXPECT_EQ(test->Phase, "failed");
    EXPECT_EQ(test->Message, message);
    // Kept as any finished test is.
    auto kept =
        base::json::parse(base::readFileBounded(tree_.path("state/engine-test.json"), 4096).value_or(""));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value("phase", ""), "failed");
    EXPECT_EQ(kept->value("message", ""), message);
    EXPECT_TRUE(c.UpdateConfig(2, settingsAt(3, {service()})));
    ASSERT_TRUE(c.Stop());
  }
  {
    SCOPED_TRACE("sharing start");
    auto o = options();
    o.Hooks.spawnTaskThread = noThreadFor("sharing start");
    AgentController& c = make(std::move(o));
    auto started = c.StartAsync();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "start the sharing start task: Resource temporarily unavailable");
    ASSERT_TRUE(waitFor([](const ControlSnapshot& s) { return s.Agent.Phase == "failed"; }));
    EXPECT_TRUE(c.UpdateConfig(2, settingsAt(3, {service()})));
    ASSERT_TRUE(c.Stop());
    EXPECT_EQ(snapshot().Runtime.Phase, "idle");
  }
}

}  // namespace
}  // namespace tovrel::provider
