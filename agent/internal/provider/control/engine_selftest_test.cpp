// The engine self-test on its own: the diagnostic model served from 127.0.0.1, a stand-in engine
// whose completion answers a test scripts, the statuses on the way, the stored result, the
// refusals beside another test or sharing and a stop at each stage.
#include "agent/internal/provider/control/engine_selftest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/provider/common/placeholder_digest.h"
#include "agent/internal/provider/control/sharing_test_support.h"
#include "agent/internal/provider/gateway/runner_test_harness.h"
#include "agent/internal/testing/pinned_url.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponseWriter;
using testing::HttpServerRequest;
using testsupport::eventually;

// The size 16 is repeated in the artifact of options() and in the Content-Length of the stalled
// download, so a change of this text must change both.
const std::string kDiagnosticBytes = "diagnostic model";  // 16 bytes

// Runs the real download, probe and storage code against two local HTTP servers; only the engine
// start is replaced, by a hook that records its options and points the backend at engine_. Tests
// script the engine through answer(), holdEngine_ and engineError_ and build the object under test
// with make().
class EngineSelfTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models_ = testing::HttpServer::create().value();
    models_->handle("/diag.gguf", [](const HttpServerRequest& r, HttpResponseWriter& w) {
      testing::serveContent(r, w, kDiagnosticBytes);
    });
    engine_ = testing::HttpServer::create().value();
    answer(200, R"({"choices":[{"text":" there was a fox"}]})");
  }
  // Ends the background task before any member goes, since the engine hook it may be running uses
  // this fixture.
  void TearDown() override { close(); }

  void answer(int status, std::string body) {
    // Status and body are captured by value, because the server calls the handler long after
    // answer() has returned.
    engine_->handle("/v1/completions", [status, body](const HttpServerRequest&, HttpResponseWriter& w) {
      w.respond(status, body, {{"Content-Type", "application/json"}});
    });
  }

  AgentControllerConfig options() {
    auto o = testsupport::hermeticControllerOptions(tree_, log_.logger(),
                                                    std::make_shared<testsupport::FakeCredentialStore>());
    o.Now = [] { return std::chrono::system_clock::now(); };
    o.Hooks.DiagnosticModel = CatalogModelArtifact{"stories-test.gguf",
                                                   base::sha256Hex(kDiagnosticBytes),
                                                   16,
                                                   "direct_download",
                                                   {models_->url() + "/diag.gguf"}};
    o.Hooks.startEngineBackend = [this](const base::Context& ctx,
                                        const RuntimeOptions& options) -> base::Result<ManagedBackendStart> {
      {
        // The hook runs on the test's background task while the test body reads the list through
        // started().
        std::lock_guard lock(mu_);
        started_.push_back(options);
      }
      if (options.OnLoading) options.OnLoading();
      // Comes after the record and the loading status, so a test that sees one entry in started()
      // knows that the engine start was reached. The wait ends when the context does, and the done
      // check below then returns the context's error.
      if (holdEngine_) ctx.wait();
      if (engineError_) return base::fail(*engineError_);
      if (ctx.done()) return base::fail(ctx.errOrCanceled());
      ManagedBackendStart start;
      start.backend = std::make_shared<Backend>();
      // The trailing slash is deliberate input for the probe, which has to strip it: the requested
      // path is expected to be "/v1/completions".
      start.backend->BaseURL = engine_->url() + "/v1/";
      start.backend->APIKey = "engine-key";
      start.backend->Variant = "vulkan";
      // Only the list is filled and Device is left alone, so the expected name "Radeon Test" comes
      // from the single-device fallback in run.
      start.backend->Devices = {EngineDevice{}};
      start.backend->Devices.front().Name = "Radeon Test";
      return start;
    };
    return o;
  }

  // A test over a new state store and activity, as its controller holds them.
  EngineSelfTest& make(AgentControllerConfig o) {
    // The old test is ended and destroyed before anything it refers to is replaced: it holds
    // references to options_, the activity, the state store and the tasks. That makes several
    // calls within one test body possible.
    close();
    test_.reset();
    tasks_.reset();
    options_ = std::move(o);
    tree_.mkdir("state");
    activity_ = std::make_unique<ControllerActivity>();
    state_ = NewControlStateStore(options_.Now);
    std::tie(ctx_, cancel_) = base::Context::withCancel(base::Context::background());
    tasks_ = std::make_unique<BackgroundTasks>(options_.Logger, options_.Hooks.spawnTaskThread);
    test_ = std::make_unique<EngineSelfTest>(options_, ctx_, *activity_, *state_, *tasks_);
    // Attached before the caller can start a test, so the short-lived progress statuses are
    // recorded too.
    history_.attach(*state_);
    return *test_;
  }
  EngineSelfTest& make() { return make(options()); }

  // What the controller's close does for the test: its context ends, the test stops, its tasks end.
  void close() {
    // Nothing was built if a test never called make(), as in the one that calls the probe
    // directly.
    if (!test_) return;
    cancel_();
    // Returns once the result is settled, but the task itself may still be unwinding; waitAll
    // covers that last stretch.
    test_->Stop();
    tasks_->waitAll();
  }

  std::optional<EngineTestStatus> current() const { return state_->Snapshot().EngineTest; }
  // Waits for a final status.
  EngineTestStatus finished() const {
    // Returns as soon as the final status is published, which end does before it sets the activity
    // to idle. A caller that needs the idle state has to wait for it separately.
    EXPECT_TRUE(eventually([&] { return current() && current()->Phase != "running"; }));
    return current().value_or(EngineTestStatus{});
  }
  std::vector<RuntimeOptions> started() const {
    // Returns a copy taken under the lock, so callers can inspect it while the hook adds entries.
    std::lock_guard lock(mu_);
    return started_;
  }

  testtree::FixtureTree tree_;
  testhelp::LogCapture log_;
  testsupport::SnapshotHistory history_;
  std::unique_ptr<testing::HttpServer> models_;
  std::unique_ptr<testing::HttpServer> engine_;
  // Atomic because the hook reads it on the background task.
  std::atomic<bool> holdEngine_{false};
  std::optional<base::Error> engineError_;
  mutable std::mutex mu_;
  std::vector<RuntimeOptions> started_;  // guarded by mu_
  // What the test works with, as its controller holds them.
  AgentControllerConfig options_;
  std::unique_ptr<ControllerActivity> activity_;
  std::shared_ptr<ControlStateStore> state_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<BackgroundTasks> tasks_;
  // Declared last and so destroyed first, before the options, activity, state store and tasks that
  // it refers to.
  std::unique_ptr<EngineSelfTest> test_;
};

// Name and size are spelled out again here, so replacing the model means changing this test along
// with the artifact.
TEST(DiagnosticModelTest, PinnedToOneFileAtAFixedRevision) {
  const CatalogModelArtifact& a = diagnosticModelArtifact();
  EXPECT_EQ(a.Filename, "stories15M-q4_0.gguf");
  EXPECT_EQ(a.SizeBytes, 19077344);
  ASSERT_EQ(a.DownloadURLs.size(), 1u);
  const base::Status pinned = testing::checkRevisionPinnedURL(a.DownloadURLs.front(), a.Filename);
  EXPECT_TRUE(pinned) << pinned.error().text();
  EXPECT_FALSE(isPlaceholderSHA256(a.SHA256));
  const base::Status valid = validateCatalogArtifact("diagnostic", a);
  EXPECT_TRUE(valid) << valid.error().text();
}

TEST_F(EngineSelfTestTest, PassesAndKeepsTheResult) {
  EngineSelfTest& test = make();
  // Uses the default compute choice, which must not be "cpu" for the 99 layers expected further
  // down.
  ASSERT_TRUE(test.Start(NodeConfig{}.Compute));
  EXPECT_EQ(activity_->get(), Activity::kTesting);
  const EngineTestStatus status = finished();
  EXPECT_EQ(status.Phase, "passed");
  EXPECT_EQ(status.Message, kEngineTestPassedMessage);
  EXPECT_EQ(status.Engine, "vulkan");
  EXPECT_EQ(status.Device, "Radeon Test");
  // No wait is needed: end writes the log line before it publishes the status that finished()
  // waits for.
  const auto logged = log_.lines("engine test finished");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].value("level", ""), "INFO");
  EXPECT_EQ(logged[0].value("result", ""), "passed");
  EXPECT_EQ(logged[0].value("engine", ""), "vulkan");
  EXPECT_EQ(logged[0].value("device", ""), "Radeon Test");

  // Downloading, loading, generating, passed; all with the time the test began.
  auto seen = [&](std::string_view phase, std::string_view message) {
    return history_.any([&](const ControlSnapshot& s) {
      return s.EngineTest && s.EngineTest->Phase == phase && s.EngineTest->Message == message &&
             s.EngineTest->At == status.At;
    });
  };
  EXPECT_TRUE(seen("running", kEngineTestDownloading));
  EXPECT_TRUE(seen("running", kEngineTestLoading));
  // The generating status is the first to carry engine and device, since they are known only after
  // the engine has started.
  EXPECT_TRUE(history_.any([](const ControlSnapshot& s) {
    return s.EngineTest && s.EngineTest->Message == kEngineTestGenerating &&
           s.EngineTest->Engine == "vulkan" && s.EngineTest->Device == "Radeon Test";
  }));

  ASSERT_EQ(started().size(), 1u);
  const RuntimeOptions o = started().front();
  EXPECT_EQ(o.ModelPath, tree_.path("state/diagnostic-model/stories-test.gguf"));
  EXPECT_EQ(o.ContextSize, 512);
  EXPECT_EQ(o.MaxConcurrency, 1);
  EXPECT_EQ(o.GPULayers, 99);
  EXPECT_EQ(o.ExpectedArtifactSHA256, base::sha256Hex(kDiagnosticBytes));
  EXPECT_EQ(o.PersonalAlias, "");
  EXPECT_EQ(o.StateDirectory, tree_.path("state"));

  const auto probes = engine_->requests();
  // Exactly one request shows that the probe is sent once and not repeated.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].method, "POST");
  EXPECT_EQ(probes[0].path, "/v1/completions");
  EXPECT_EQ(probes[0].body, kEngineProbeBody);
  EXPECT_EQ(probes[0].body.size(), 75u);
  EXPECT_EQ(probes[0].header("Authorization"), "Bearer engine-key");
  EXPECT_EQ(probes[0].header("Content-Type"), "application/json");

  const std::string file = tree_.path("state/engine-test.json");
  // The file is written before the final status is published, so it can be read at once and must
  // hold that same status byte for byte.
  EXPECT_EQ(base::readFileBounded(file, 4096).value_or(""), base::json::dump(status.toJson()));
  struct stat st = {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::pathExists(file + ".tmp"));

  // With the model present no download goes out; the compute choice "cpu" loads no GPU layers.
  const size_t downloads = models_->requestCount();
  // Retried because the result appears shortly before the activity turns idle, and until then
  // Start answers busy.
  ASSERT_TRUE(eventually([&] { return test.Start("cpu").has_value(); }));
  // Cannot pick up the first test's result: Start publishes "running" before it returns.
  EXPECT_EQ(finished().Phase, "passed");
  EXPECT_EQ(models_->requestCount(), downloads);
  ASSERT_EQ(started().size(), 2u);
  EXPECT_EQ(started().back().GPULayers, 0);
  EXPECT_EQ(started().back().Compute, "cpu");
  ASSERT_TRUE(eventually([&] { return activity_->get() == Activity::kIdle; }));
}

// Calls the probe directly with a hand-made backend, without make(), so neither a download nor a
// background task takes part.
TEST_F(EngineSelfTestTest, CompletionAnswersThatFail) {
  auto engine = std::make_shared<Backend>();
  engine->BaseURL = engine_->url() + "/v1";
  engine->APIKey = "k";
  const std::string noText = "The test model returned no generated text. Send an error report.";
  const std::string invalid = "The test engine returned an invalid response.";
  const std::string head = R"({"choices":[{"text":"a"}],"pad":")";
  // Fills the body to the exact limit: head has 33 bytes and the closing quote and brace 2, so
  // 16349 letters bring it to 16384. The case that adds one space is still valid JSON, so its size
  // alone makes it fail.
  const std::string exact = head + std::string(kEngineProbeBodyLimit - head.size() - 2, 'x') + "\"}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // "" for success
  };
  // Each wrong shape under status 200 gives the no-text sentence, even a body that is not JSON; in
  // this table only the oversized body counts as invalid.
  const Case cases[] = {
      {"server error", 500, R"({"error":"boom"})",
       "The test model loaded, but text generation failed (HTTP 500). Send an error report."},
      {"redirect", 302, "",
       "The test model loaded, but text generation failed (HTTP 302). Send an error report."},
      {"blank text", 200, R"({"choices":[{"text":"   "}]})", noText},
      {"no choices", 200, R"({"choices":[]})", noText},
      {"not json", 200, "fox", noText},
      {"text of another type", 200, R"({"choices":[{"text":7}]})", noText},
      {"body over 16384 bytes", 200, exact + " ", invalid},
      {"body of 16384 bytes", 200, exact, ""},
      {"extra fields", 200, R"({"id":"x","choices":[{"text":"Once","index":0}],"usage":{}})", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    answer(t.status, t.body);
    auto st = probeEngineCompletion(base::Context::background(), *engine);
    if (t.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), t.want);
    }
  }

  // Nothing is expected to listen on port 1, so the connection fails before any status arrives.
  engine->BaseURL = "http://127.0.0.1:1/v1";
  auto refused = probeEngineCompletion(base::Context::background(), *engine);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The test model loaded, but text generation did not finish. Send an error report.");
  engine->BaseURL = engine_->url() + "/v1";
  engine_->handle("/v1/completions", [](const HttpServerRequest&, HttpResponseWriter& w) { w.pause(30s); });
  // The handler pauses for 30 s before it sends headers, so the 200 ms limit ends the call first.
  // The status stays 0 as with the refused connection, hence the same sentence.
  auto slow = probeEngineCompletion(base::Context::background(), *engine, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), refused.error().text());
}

TEST_F(EngineSelfTestTest, FailuresBecomeStatuses) {
  {
    SCOPED_TRACE("engine answers 500");
    answer(500, "{}");
    ASSERT_TRUE(make().Start(""));
    const EngineTestStatus s = finished();
    EXPECT_EQ(s.Phase, "failed");
    EXPECT_EQ(s.Message,
              "The test model loaded, but text generation failed (HTTP 500). Send an error report.");
    EXPECT_EQ(s.Engine, "vulkan");
    EXPECT_EQ(s.Device, "Radeon Test");
  }
  {
    SCOPED_TRACE("engine start fails with a long text naming the home folder");
    const char* home = std::getenv("HOME");
    // The expected "~" stands for the home folder, so the check needs a home path that is set and
    // is more than the root.
    ASSERT_TRUE(home && std::string(home) != "/");
    // Holds a home path, a token and 3000 letters, so that replacing the folder, redacting and
    // cutting are all exercised by one message.
    engineError_ = base::Error(std::string("start ") + home + "/.local/llama-server: tvr_node_abc123 " +
                               std::string(3000, 'x'));
    ASSERT_TRUE(make().Start(""));
    const EngineTestStatus s = finished();
    EXPECT_EQ(s.Phase, "failed");
    EXPECT_EQ(s.Message.rfind("start ~/.local/llama-server: [redacted] xxx", 0), 0u) << s.Message;
    // The limit counts the kept text only: 2000 bytes, then the ellipsis, which adds 3 more in
    // UTF-8.
    EXPECT_EQ(s.Message.size(), 2000u + std::string("…").size());
    // Empty because run returns on the failed start, before it reads the backend.
    EXPECT_EQ(s.Engine, "");
    // The log tells the failure as the person reads it, without the secret or the home folder.
    const auto logged = log_.lines("engine test finished");
    ASSERT_FALSE(logged.empty());
    // The last line is this block's; the test in the block above logged to the same capture.
    EXPECT_EQ(logged.back().value("level", ""), "WARN");
    EXPECT_EQ(logged.back().value("message", ""), s.Message);
    EXPECT_EQ(log_.text().find("tvr_node_abc123"), std::string::npos);
    EXPECT_EQ(log_.text().find(std::string(home) + "/.local"), std::string::npos);
  }
}

TEST_F(EngineSelfTestTest, OneEngineStartAtATimeAndStopCancels) {
  holdEngine_ = true;
  EngineSelfTest& test = make();
  ASSERT_TRUE(test.Start(""));
  // Waits until the hook is holding the test, so the second Start surely meets a running one and
  // Stop interrupts the engine start.
  ASSERT_TRUE(eventually([&] { return started().size() == 1; }));

  auto again = test.Start("");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), kEngineTestBusy);
  EXPECT_EQ(activity_->get(), Activity::kTesting);

  // Stop cancels the test and returns only once its result is stored.
  test.Stop();
  // Checked without waiting: end frees the activity before it raises the signal that Stop waits
  // for. The same order makes the status and the file below readable at once.
  EXPECT_EQ(activity_->get(), Activity::kIdle);
  ASSERT_TRUE(current());
  EXPECT_EQ(current()->Phase, "cancelled");
  EXPECT_EQ(current()->Message, kEngineTestStopped);
  auto stored = base::readFileBounded(tree_.path("state/engine-test.json"), 4096);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("\"cancelled\""), std::string::npos);

  // Nor does a test start beside sharing.
  for (const Activity sharing : {Activity::kStarting, Activity::kSharing}) {
    // Set directly, as no sharing runs here; a refused Start must leave the value as it found it.
    activity_->set(sharing);
    auto refused = test.Start("");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), kEngineTestBusy);
    EXPECT_EQ(activity_->get(), sharing);
  }
  // Still the one start from the beginning: the refusals come before any engine is launched.
  EXPECT_EQ(started().size(), 1u);
}

TEST_F(EngineSelfTestTest, StopDuringTheDownloadOrTheTimeLimitCancels) {
  models_->handle("/diag.gguf", [](const HttpServerRequest&, HttpResponseWriter& w) {
    // Promises 16 bytes, sends 4 and then stalls for 60 s, so the download cannot complete and has
    // to be ended from outside.
    w.begin(200, {{"Content-Length", "16"}});
    w.write("diag");
    w.pause(60s);
  });
  {
    SCOPED_TRACE("stop");
    EngineSelfTest& test = make();
    ASSERT_TRUE(test.Start(""));
    // Makes sure that the download is under way; an earlier Stop could end the test before any
    // request went out.
    ASSERT_TRUE(models_->waitForRequests(1, 30s));
    test.Stop();
    EXPECT_EQ(current()->Phase, "cancelled");
    EXPECT_EQ(current()->Message, kEngineTestStopped);
  }
  {
    SCOPED_TRACE("time limit");
    auto o = options();
    // Far below the 60 s stall, so the limit is what ends the download. The status is "cancelled"
    // as after a stop, because run looks only at whether its context has ended.
    o.EngineTest.TestLimit = 300ms;
    ASSERT_TRUE(make(std::move(o)).Start(""));
    const EngineTestStatus s = finished();
    EXPECT_EQ(s.Phase, "cancelled");
    EXPECT_EQ(s.Message, kEngineTestStopped);
  }
  // Both tests ended while downloading, so the engine hook was never called.
  EXPECT_TRUE(started().empty());
}

}  // namespace
}  // namespace tovrel::provider
