// The sharing lifecycle on its own: starts of unlisted, listed and connected models over a fake
// gateway, the refusals and failures a person sees, progress, stop in each stage, the gateway
// session's status and its end, and shutdown.
#include "agent/internal/provider/control/sharing_lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/control/progress_throttle.h"
#include "agent/internal/provider/control/sharing_test_support.h"
#include "agent/internal/provider/gateway/runner_errors.h"
#include "agent/internal/testing/fake_openai_server.h"
#include "agent/internal/testing/servers/http_server.h"
#include "agent/internal/testing/servers/local_ca.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::FakeCredentialStore;
using testsupport::FakeRuntimes;
using testsupport::kTinyModel;
using testsupport::managedService;
using testsupport::SnapshotHistory;
using testtree::FixtureTree;

// The list may be empty, which gives a lifecycle without a service to share.
NodeConfig settings(std::vector<ServiceConfig> services) {
  return testsupport::settingsAt(2, std::move(services));
}

// Compares both phases in one snapshot, so a match means that they were committed together.
bool phases(const ControlSnapshot& s, std::string_view agent, std::string_view runtime) {
  return s.Agent.Phase == agent && s.Runtime.Phase == runtime;
}

// Holds what a controller would hold for the lifecycle and replaces the two runtime starts by
// fakes. Finding, hashing, downloading and probing run for real, against a temporary file tree and
// local servers. A test may call make several times; each call ends the previous lifecycle and
// begins with a new state store.
class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = tree_.path("agent.log");
    // One log for the whole test: lifecycles made one after another add their lines to it.
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
    ASSERT_GE(logFd_, 0);
  }
  void TearDown() override {
    // The lifecycle ends before its log is closed, since its tasks can write to the descriptor
    // until then.
    close();
    ::close(logFd_);
  }

  AgentControllerConfig options() {
    auto o = testsupport::hermeticControllerOptions(tree_, base::Logger::create(logFd_), store_);
    o.Now = [] { return std::chrono::system_clock::now(); };
    // The hooks take the place of StartRuntime and StartConnectedRuntime, and the fakes keep the
    // options they were given for the tests to compare.
    o.Hooks.startRuntime = runtimes_.managedHook();
    o.Hooks.startConnectedRuntime = runtimes_.connectedHook();
    return o;
  }

  // A lifecycle with the service configured (none: no service), paired unless told otherwise,
  // over a new state store that shows the computer as its controller would.
  SharingLifecycle& make(std::optional<ServiceConfig> service, AgentControllerConfig o, bool paired = true) {
    // The old lifecycle and its tasks go first: they hold references to options_, catalog_,
    // activity_ and the state store, which are replaced below.
    close();
    c_.reset();
    tasks_.reset();
    options_ = std::move(o);
    catalog_ = *options_.Catalog;
    // Made anew here because tests with several cases remove the directory between them.
    tree_.mkdir("state");
    // An empty credential is not complete, which is how the lifecycle recognises an unpaired
    // computer.
    credential_ = paired ? NodeCredential{runtimes_.gateway->url(), "node_1", testsupport::kNodeToken, "", ""}
                         : NodeCredential{};
    config_ = service ? settings({*service}) : settings({});
    activity_ = std::make_unique<ControllerActivity>();
    state_ = NewControlStateStore(options_.Now);
    if (paired) {
      // The lifecycle does not write the pairing itself, so the fixture puts it into the snapshot.
      const auto shown = state_->Update([](ControlSnapshot& s) -> base::Status {
        s.Node.Paired = true;
        s.Node.NodeID = "node_1";
        return {};
      });
      EXPECT_TRUE(shown) << shown.error().text();
    }
    // Stands for the controller's context; close() ends it.
    std::tie(ctx_, cancel_) = base::Context::withCancel(base::Context::background());
    tasks_ = std::make_unique<BackgroundTasks>(options_.Logger, options_.Hooks.spawnTaskThread);
    // The two functions read the fixture's fields at the time of the call, and the counter shows
    // how often the host facts were asked for.
    c_ = std::make_unique<SharingLifecycle>(SharingDependencies{
        .options = options_,
        .ctx = ctx_,
        .operationLock = operationLock_,
        .activity = *activity_,
        .state = *state_,
        .tasks = *tasks_,
        .catalog = catalog_,
        .credential = [this] { return credential_; },
        .config = [this] { return config_; },
        .refreshHost = [this] { ++hostRefreshes_; },
    });
    // Attached before a start is possible, so that short-lived phases are on record for tests that
    // look back.
    history_.attach(*state_);
    return *c_;
  }
  SharingLifecycle& make(std::optional<ServiceConfig> service) { return make(std::move(service), options()); }

  // What the controller's close does for sharing: its context ends, sharing stops, its tasks end.
  void close() {
    // Nothing to do before the first make. Tests, make and TearDown all call this, so repeated
    // calls have to work.
    if (!c_) return;
    // The context ends first, which lets a start see a done context while its number still
    // matches. The tasks are awaited last, as Stop closes the session that the watcher follows.
    cancel_();
    (void)c_->Stop();
    tasks_->waitAll();
  }

  // An unlisted model file whose name gives no personal slug; returns its key.
  std::string unlistedModel() {
    // The key comes from the path, so repeated calls within one test give the same key.
    const std::string path = tree_.write("models/___.gguf", "unlisted model bytes");
    return localModelKey(path);
  }

  ControlSnapshot snapshot() const { return state_->Snapshot(); }
  // Polls the current snapshot, so a phase that passes quickly can be missed; tests that need such
  // a phase search history_ instead.
  bool waitFor(const std::function<bool(const ControlSnapshot&)>& pred) const {
    return eventually([&] { return pred(snapshot()); });
  }
  bool waitServing() const {
    return waitFor([](const ControlSnapshot& s) { return phases(s, "running", "serving"); });
  }
  // Reads at most 1 << 20 = 1,048,576 bytes. A failed read gives an empty text, on which the
  // searches for a log line fail.
  std::string logText() const { return base::readFileBounded(logPath_, 1 << 20).value_or(""); }

  FixtureTree tree_;
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  FakeRuntimes runtimes_;
  SnapshotHistory history_;
  // What the lifecycle works with, as its controller holds them.
  AgentControllerConfig options_;
  ModelCatalog catalog_;
  NodeCredential credential_;
  NodeConfig config_;
  std::mutex operationLock_;
  std::unique_ptr<ControllerActivity> activity_;
  std::shared_ptr<ControlStateStore> state_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<BackgroundTasks> tasks_;
  // Atomic, because the start's task raises it while the test reads it.
  std::atomic<int> hostRefreshes_{0};
  // Declared after the objects it refers to, so it is destroyed before them.
  std::unique_ptr<SharingLifecycle> c_;
  std::string logPath_;
  int logFd_ = -1;
};

// Follows one managed model through its whole life: start, admission by the gateway, the options
// given to the runtime, a second start and a stop.
TEST_F(SharingTest, UnlistedModelServesUntilStopped) {
  const std::string key = unlistedModel();
  SharingLifecycle& c = make(managedService(key));
  ASSERT_TRUE(c.StartAsync());
  ASSERT_TRUE(waitServing());
  EXPECT_EQ(activity_->get(), Activity::kSharing);
  // The engine's devices are known now: the host facts are taken just after "serving" is published.
  EXPECT_TRUE(eventually([&] { return hostRefreshes_ == 1; }));

  // The agent is serving before the gateway has answered. The welcome and the admission of the
  // offered model are what this test needs for the state "providing".
  auto session = runtimes_.gateway->nextSession().value();
  ASSERT_TRUE(session->sendWelcome());
  ASSERT_TRUE(session->sendAdmission({session->modelID()}));
  ASSERT_TRUE(waitFor([](const ControlSnapshot& s) { return s.ProviderState().Code == "providing"; }));

  ControlSnapshot s = snapshot();
  EXPECT_TRUE(s.Agent.DesiredRunning);
  EXPECT_EQ(s.Agent.ProcessID, ::getpid());
  EXPECT_TRUE(s.Agent.StartedAt);
  EXPECT_EQ(s.Runtime.ServiceID, "svc-1");
  EXPECT_EQ(s.Runtime.ModelKey, key);
  EXPECT_EQ(s.Node.Gateway, "connected");
  EXPECT_FALSE(s.LastError);

  ASSERT_EQ(runtimes_.managed().size(), 1u);
  const RuntimeOptions o = runtimes_.managed().front();
  EXPECT_EQ(o.GatewayURL, runtimes_.gateway->url());
  EXPECT_EQ(o.ProviderToken, testsupport::kNodeToken);
  EXPECT_EQ(o.NodeID, "node_1");
  // The credential has no node name, so the default applies.
  EXPECT_EQ(o.DeviceName, "desktop-provider");
  EXPECT_EQ(o.ModelPath, tree_.path("models/___.gguf"));
  // The display name is the file name without its ending. It yields no usable slug and there is no
  // catalog entry, so the alias falls back to "my/local".
  EXPECT_EQ(o.DisplayName, "___");
  EXPECT_EQ(o.PersonalAlias, "my/local");
  // Both fields belong to listed models and stay empty for a local file.
  EXPECT_EQ(o.PublicModelID, "");
  EXPECT_EQ(o.ExpectedArtifactSHA256, "");
  EXPECT_EQ(o.Capabilities, (std::vector<std::string>{"chat", "streaming"}));
  EXPECT_EQ(o.ContextSize, 4096);
  EXPECT_EQ(o.MaxConcurrency, 1);
  EXPECT_EQ(o.StateDirectory, tree_.path("state"));
  EXPECT_TRUE(o.OnLoading && o.OnEngineDownload);
  // Looked up in the history, because these phases are over by the time the model serves.
  EXPECT_TRUE(history_.any([](const ControlSnapshot& h) { return phases(h, "starting", "locating_model"); }));
  EXPECT_TRUE(
      history_.any([](const ControlSnapshot& h) { return phases(h, "starting", "preparing_engine"); }));

  // A second start while serving does nothing.
  const uint64_t revision = snapshot().Revision;
  ASSERT_TRUE(c.StartAsync());
  // An unchanged revision shows that the second start returned before it wrote "starting" to the
  // snapshot.
  EXPECT_EQ(snapshot().Revision, revision);
  EXPECT_EQ(runtimes_.managed().size(), 1u);

  ASSERT_TRUE(c.Stop());
  // Read without waiting: Stop publishes the final state before it returns.
  s = snapshot();
  EXPECT_TRUE(phases(s, "stopped", "idle"));
  EXPECT_EQ(activity_->get(), Activity::kIdle);
  EXPECT_FALSE(s.Agent.DesiredRunning);
  EXPECT_EQ(s.Agent.ProcessID, 0);
  EXPECT_EQ(s.Node.Gateway, "disconnected");
  EXPECT_EQ(s.Node.Admission, "not_requested");
  EXPECT_FALSE(s.LastError);
  // One close for the whole life, made by Stop.
  EXPECT_EQ(runtimes_.executor->closeCalls(), 1);
  // Stop records "stopping" before it begins to close the session.
  EXPECT_TRUE(history_.any([](const ControlSnapshot& h) { return phases(h, "stopping", "stopping"); }));
  EXPECT_TRUE(session->waitClosed());
  EXPECT_NE(logText().find(R"("msg":"sharing stopped","why":"stop requested")"), std::string::npos)
      << logText();
}

// Separates two kinds of refusal. A computer that is not paired or busy with an engine test gets
// an error and an untouched snapshot; an unusable service or model also fails the start in the
// snapshot.
TEST_F(SharingTest, RefusedStartsAndFailedStarts) {
  // Not paired, or while the engine test runs: refused and the snapshot is left alone.
  {
    SharingLifecycle& c = make(managedService("tiny-test"), options(), false);
    const uint64_t revision = snapshot().Revision;
    auto st = c.StartAsync();
    ASSERT_FALSE(st);
    EXPECT_TRUE(isAgentError(st.error(), ErrNotPaired()));
    // The same revision means that nothing was committed, not even a passing state.
    EXPECT_EQ(snapshot().Revision, revision);
    EXPECT_EQ(activity_->get(), Activity::kIdle);
  }
  {
    SharingLifecycle& c = make(managedService("tiny-test"));
    activity_->set(Activity::kTesting);
    const uint64_t revision = snapshot().Revision;
    auto st = c.StartAsync();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Finish or stop the engine test before sharing.");
    EXPECT_EQ(snapshot().Revision, revision);
    // The refused start must not take the activity away from the engine test.
    EXPECT_EQ(activity_->get(), Activity::kTesting);
    // Given back by hand, since no real engine test runs here that would do so.
    activity_->set(Activity::kIdle);
  }

  struct Case {
    const char* name;
    std::optional<ServiceConfig> service;
    // Tells errors known before the task is started from those found on the task; both have to end
    // in the same failed snapshot.
    bool refused;  // StartAsync itself fails
    std::string code;
    std::string message;
  };
  // There is still exactly one service, so the snapshot names "svc-1" and its model although the
  // start is refused.
  ServiceConfig disabled = managedService("tiny-test");
  disabled.Enabled = false;
  const Case cases[] = {
      {"no service", std::nullopt, true, "model_not_selected", ErrModelNotSelected()->Message()},
      {"disabled service", disabled, true, "model_not_selected", ErrModelNotSelected()->Message()},
      {"unlisted model shared with everyone", managedService("local_0123456789ab", "network_free"), false,
       "network_requires_listed_model", ErrNetworkRequiresListedModel()->Message()},
      {"unlisted model gone", managedService("local_0123456789ab"), false, "model_not_found",
       ErrModelNotFound()->Message()},
      // The settings allow white space around the key; the snapshot shows it trimmed.
      {"model key with surrounding space", managedService(" local_0123456789ab "), false, "model_not_found",
       ErrModelNotFound()->Message()},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    (void)base::removeAll(tree_.path("state"));
    SharingLifecycle& c = make(t.service);
    auto st = c.StartAsync();
    EXPECT_EQ(!st, t.refused);
    if (!st) {
      EXPECT_EQ(agentErrorCode(st.error()), t.code);
    }
    // Waits, because for the cases not refused at once the failure comes from the background task.
    ASSERT_TRUE(waitFor([](const ControlSnapshot& s) { return s.Agent.Phase == "failed"; }));
    const ControlSnapshot s = snapshot();
    EXPECT_EQ(s.Runtime.Phase, "failed");
    EXPECT_FALSE(s.Agent.DesiredRunning);
    ASSERT_TRUE(s.LastError);
    EXPECT_EQ(s.LastError->Code, t.code);
    EXPECT_EQ(s.LastError->Message, t.message);
    // None of these errors goes away by trying again with the same settings.
    EXPECT_FALSE(s.LastError->Retryable);
    // Without a service both fields are empty. The key is compared trimmed: " local_0123456789ab "
    // in the settings is "local_0123456789ab" in the snapshot.
    EXPECT_EQ(s.Runtime.ServiceID, t.service ? "svc-1" : "");
    EXPECT_EQ(s.Runtime.ModelKey, t.service ? base::trimSpace(t.service->Source.ModelKey) : "");
    // These starts fail before a runtime is asked for.
    EXPECT_TRUE(runtimes_.managed().empty());

    // A stop while stopped passes "stopping" and removes the error.
    ASSERT_TRUE(c.Stop());
    EXPECT_TRUE(phases(snapshot(), "stopped", "idle"));
    EXPECT_FALSE(snapshot().LastError);
    EXPECT_TRUE(history_.any([](const ControlSnapshot& h) { return h.Agent.Phase == "stopping"; }));
    close();
  }
  // The code follows the message directly in the log line, so this one search covers both.
  EXPECT_NE(logText().find(R"("msg":"sharing stopped with a problem","code":"model_not_found")"),
            std::string::npos);
}

// Lets the runtime start fail with different errors and checks how failStart turns them into code,
// text and retryable flag, including texts that the snapshot cannot hold as they are.
TEST_F(SharingTest, RuntimeStartFailuresAlwaysShow) {
  struct Case {
    const char* name;
    base::Error err;
    std::string code;
    std::string message;
    bool retryable;
  };
  // The long text has 511 letters and a two-byte character, 513 bytes in all. A cut at 512 would
  // split that character, so 511 bytes remain. The prefixed error shows its code coming from the
  // inner error while the text keeps "start engine: ".
  const Case cases[] = {
      {"plain failure", base::Error("no compatible backend could start: cpu: crashed"),
       "runtime_start_failed", "no compatible backend could start: cpu: crashed", false},
      {"agent error behind a prefix",
       base::Error::wrap("start engine", makeAgentError(ErrListedModelChanged())), "listed_model_changed",
       "start engine: " + ErrListedModelChanged()->Message(), false},
      {"retryable agent error", makeAgentError(ErrModelDownloadCorrupt()), "model_download_corrupt",
       ErrModelDownloadCorrupt()->Message(), true},
      {"text over the snapshot's limit", base::Error(std::string(511, 'y') + "\xC3\xA9"),
       "runtime_start_failed", std::string(511, 'y'), false},
      {"blank text", base::Error("  "), "runtime_start_failed",
       "sharing stopped because of a problem that gave no description", false},
  };
  const std::string key = unlistedModel();
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    (void)base::removeAll(tree_.path("state"));
    // The fake runtime returns this error in place of a session, so the model file itself is found
    // without trouble first.
    runtimes_.failWith(t.err);
    SharingLifecycle& c = make(managedService(key));
    ASSERT_TRUE(c.StartAsync());
    ASSERT_TRUE(waitFor([](const ControlSnapshot& s) { return s.Agent.Phase == "failed"; }));
    const ControlSnapshot s = snapshot();
    ASSERT_TRUE(s.LastError);
    EXPECT_EQ(s.LastError->Code, t.code);
    EXPECT_EQ(s.LastError->Message, t.message);
    EXPECT_EQ(s.LastError->Retryable, t.retryable);
    EXPECT_EQ(s.Runtime.Phase, "failed");
    // The failure still names the model, so that the person sees which one did not start.
    EXPECT_EQ(s.Runtime.ModelKey, key);
    close();
  }
}

// A file that differs from the catalog's name only in letter case counts as a candidate. It has
// the right size, gets hashed and is used where it lies.
TEST_F(SharingTest, ListedModelUnderAnotherLetterCaseIsVerifiedNotDownloaded) {
  tree_.write("models/tiny-TEST.GGUF", kTinyModel);
  SharingLifecycle& c = make(managedService("tiny-test"));
  ASSERT_TRUE(c.StartAsync());
  ASSERT_TRUE(waitServing());
  // The phase is published before the hash is taken, so it is on record however short the hashing
  // was.
  EXPECT_TRUE(history_.any([](const ControlSnapshot& h) { return phases(h, "starting", "verifying"); }));
  EXPECT_FALSE(history_.any([](const ControlSnapshot& h) { return h.Runtime.Phase == "downloading"; }));
  ASSERT_EQ(runtimes_.managed().size(), 1u);
  const RuntimeOptions o = runtimes_.managed().front();
  // The path keeps the spelling found on disk and not the catalog's.
  EXPECT_EQ(o.ModelPath, tree_.path("models/tiny-TEST.GGUF"));
  EXPECT_EQ(o.DisplayName, "Tiny Test");
  // The slug comes from the catalog entry, as the service names none.
  EXPECT_EQ(o.PersonalAlias, "my/tiny_test");
  EXPECT_EQ(o.ExpectedArtifactSHA256, base::sha256Hex(kTinyModel));
  // The download directory was never created, which rules out a download that the phases did not
  // show.
  EXPECT_FALSE(base::pathExists(tree_.path("state/models")));
}

// A listed model served over TLS from 127.0.0.1.
class ListedDownloadTest : public SharingTest {
 protected:
  // The server gets a certificate from a local authority created for the test; the client made in
  // downloadOptions is told to trust that authority.
  void SetUp() override {
    SharingTest::SetUp();
    auto ca = testing::LocalCA::create(tree_.mkdir("ca"));
    ASSERT_TRUE(ca);
    ca_.emplace(std::move(*ca));
    testing::HttpServerOptions serverOptions;
    serverOptions.tls = ca_->issueLocalhost().value();
    server_ = testing::HttpServer::create(serverOptions).value();
  }

  AgentControllerConfig downloadOptions() {
    auto o = options();
    std::string catalog = testsupport::testCatalogJSON();
    const std::string from = "https://models.example/tiny.gguf";
    // Only the download address changes; size and digest stay as in the catalog, so the check of
    // the downloaded bytes is real. If the catalog text lost that address, find would give npos
    // and replace would throw.
    catalog.replace(catalog.find(from), from.size(), server_->url() + "/tiny.gguf");
    o.Catalog = DecodeModelCatalog(catalog).value();
    base::HttpClientOptions client;
    client.caFile = ca_->caFile();
    o.HTTPClient = base::HttpClient::create(client);
    return o;
  }

  std::optional<testing::LocalCA> ca_;
  std::unique_ptr<testing::HttpServer> server_;
};

// The model is not on disk, so the start has to download it, check it and then hand its path to
// the runtime.
TEST_F(ListedDownloadTest, DownloadsThenVerifiesThenServes) {
  server_->handle("/tiny.gguf", [](const testing::HttpServerRequest& r, testing::HttpResponseWriter& w) {
    testing::ServeContentOptions o;
    // The 16 bytes arrive in pieces of 4, which gives the download more than one step to report.
    o.pieceSize = 4;
    testing::serveContent(r, w, kTinyModel, o);
  });
  SharingLifecycle& c = make(managedService("tiny-test"), downloadOptions());
  ASSERT_TRUE(c.StartAsync());
  ASSERT_TRUE(waitServing());
  // The file gets the name of the catalog's artifact, not the last part of the address it came
  // from.
  const std::string path = tree_.path("state/models/Tiny-Test.gguf");
  EXPECT_EQ(base::readFileBounded(path, 64).value_or(""), kTinyModel);
  ASSERT_EQ(runtimes_.managed().size(), 1u);
  EXPECT_EQ(runtimes_.managed().front().ModelPath, path);

  const auto all = history_.all();
  // Gives the index of the first snapshot with the phase, or all.size() for none. A missing
  // "downloading" or "verifying" therefore fails a comparison below where it stands on the left.
  auto first = [&](std::string_view phase) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].Runtime.Phase == phase) return i;
    }
    return all.size();
  };
  ASSERT_LT(first("downloading"), first("verifying"));
  ASSERT_LT(first("verifying"), first("preparing_engine"));
  // The switch to verifying is reported with the full count, 16 of 16, and passes the throttle.
  EXPECT_TRUE(history_.any([](const ControlSnapshot& h) {
    return h.Runtime.Phase == "verifying" && h.Runtime.DownloadBytes == 16 &&
           h.Runtime.DownloadTotalBytes == 16;
  }));
  // The total is known from the first report on. The index is valid because the first comparison
  // above has passed.
  EXPECT_EQ(all[first("downloading")].Runtime.DownloadTotalBytes, 16);
  // The digest is remembered: the next start of the same file needs no hashing of its own.
  EXPECT_TRUE(base::pathExists(tree_.path("state/model-identities.json")));
}

// A stop in the middle of a transfer has to cancel it and end as a plain stop, without a failure
// at any moment.
TEST_F(ListedDownloadTest, StopDuringTheDownloadLeavesNoFailure) {
  server_->handle("/tiny.gguf", [](const testing::HttpServerRequest&, testing::HttpResponseWriter& w) {
    // Announces 16 bytes, sends 4 and then stalls for a minute, so the download stays open until
    // something cancels it.
    w.begin(200, {{"Content-Length", "16"}});
    w.write(kTinyModel.substr(0, 4));
    w.pause(60s);
  });
  SharingLifecycle& c = make(managedService("tiny-test"), downloadOptions());
  ASSERT_TRUE(c.StartAsync());
  ASSERT_TRUE(waitFor([](const ControlSnapshot& s) { return s.Runtime.Phase == "downloading"; }));
  // The throttle passes the first report, which already counts the 4 bytes sent.
  EXPECT_EQ(snapshot().Runtime.DownloadBytes, 4);
  // Returns only after the start's task has ended, so the checks below need no wait.
  ASSERT_TRUE(c.Stop());
  const ControlSnapshot s = snapshot();
  EXPECT_TRUE(phases(s, "stopped", "idle"));
  EXPECT_FALSE(s.LastError);
  EXPECT_TRUE(runtimes_.managed().empty());
  // Counted over the history, since a failure that was replaced at once would not show in the
  // final snapshot.
  EXPECT_EQ(history_.count([](const ControlSnapshot& h) { return h.Agent.Phase == "failed"; }), 0u);
}

// Ends a start that is held inside the runtime hook, once by Stop and once by closing. Stop raises
// the operation number before it cancels; closing ends the context first. Both have to leave the
// same stopped state without an error.
TEST_F(SharingTest, StopOrShutdownDuringTheEngineStart) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "stop");
    (void)base::removeAll(tree_.path("state"));
    // Keeps the fake start from returning until it is ended from outside.
    runtimes_.holdStarts(true);
    SharingLifecycle& c = make(managedService(unlistedModel()));
    ASSERT_TRUE(c.StartAsync());
    // From here the start is known to be inside the hook, past the search for the file.
    ASSERT_TRUE(runtimes_.waitHeld());
    // The start counts as starting until it ends; another start is a no-op.
    EXPECT_EQ(activity_->get(), Activity::kStarting);
    // The activity is starting, so this call succeeds and begins nothing.
    EXPECT_TRUE(c.StartAsync());
    if (shutdown) {
      close();
    } else {
      ASSERT_TRUE(c.Stop());
    }
    const ControlSnapshot s = snapshot();
    EXPECT_TRUE(phases(s, "stopped", "idle"));
    EXPECT_FALSE(s.LastError);
    EXPECT_EQ(activity_->get(), Activity::kIdle);
    if (shutdown) {
      // The context has ended, and beginStart checks it before anything else.
      EXPECT_FALSE(c.StartAsync());
    }
    // Ends the lifecycle before the next round removes its state directory.
    close();
  }
}

// Takes the runner's status through a rejected offer, a successful second attempt with one
// request, and a stop, and checks what the snapshot makes of it.
TEST_F(SharingTest, GatewayStatusReachesTheSnapshot) {
  SharingLifecycle& c = make(managedService(unlistedModel()));
  ASSERT_TRUE(c.StartAsync());
  ASSERT_TRUE(waitServing());
  auto session = runtimes_.gateway->nextSession().value();
  ASSERT_TRUE(session->sendWelcome());
  // The gateway does not verify the offered chat model: the session tries again, sharing goes on.
  ASSERT_TRUE(session->sendAdmission({}));
  // The error is looked for in every committed snapshot: the session's next attempt may clear it
  // before a poll of the current one sees it.
  const auto rejected = [](const ControlSnapshot& h) { return h.LastError.has_value(); };
  // At most 3,000 looks with 10 ms between them, about 30 seconds.
  for (int i = 0; i < 3000 && !history_.any(rejected); ++i) std::this_thread::sleep_for(10ms);
  std::optional<ControlSnapshot> found;
  // Takes the first snapshot that has an error, whatever came after it.
  for (const auto& h : history_.all()) {
    if (!found && rejected(h)) found = h;
  }
  ASSERT_TRUE(found);
  const ControlSnapshot s = *found;
  // A rejected offer is the gateway session's problem: the runtime stays up, and the agent is not
  // failed.
  EXPECT_EQ(s.Agent.Phase, "running");
  EXPECT_EQ(s.LastError->Code, "admission_rejected");
  EXPECT_EQ(s.LastError->Message, "the Gateway rejected this provider offer");
  EXPECT_TRUE(s.LastError->Retryable);

  // The next attempt is admitted and serves a request: the error goes, the counters arrive.
  auto next = runtimes_.gateway->nextSession().value();
  ASSERT_TRUE(next->sendWelcome());
  ASSERT_TRUE(next->sendAdmission({next->modelID()}));
  ASSERT_TRUE(next->sendRunRequest("req-1", R"({"mode":"echo"})"));
  ASSERT_TRUE(next->waitResponse("req-1"));
  // The three conditions have to hold in one snapshot, so the error must be gone while the
  // counters are there.
  ASSERT_TRUE(waitFor([](const ControlSnapshot& s) {
    return s.Activity.RequestsServed == 1 && s.Activity.LastRequestAt && !s.LastError;
  }));

  // After a stop, no counters of that session remain.
  ASSERT_TRUE(c.Stop());
  // Leaves time for a late status of the closed session to arrive. syncRunnerStatus has to drop
  // it, since session_ is no longer that session.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(snapshot().Activity, ActivityStatus{});
  EXPECT_TRUE(phases(snapshot(), "stopped", "idle"));
}

// Two ways a session can end while the person still wants to share: with an error that asks for an
// update, and without an error. finishSession must show a retryable failure in both.
TEST_F(SharingTest, SessionEndWhileSharingIsWanted) {
  {
    SCOPED_TRACE("update required");
    SharingLifecycle& c = make(managedService(unlistedModel()));
    ASSERT_TRUE(c.StartAsync());
    ASSERT_TRUE(waitServing());
    auto session = runtimes_.gateway->nextSession().value();
    ASSERT_TRUE(session->sendWelcome());
    ASSERT_TRUE(session->sendAdmission({session->modelID()}));
    ASSERT_TRUE(session->sendUpdateRequired("0.12.0"));
    ASSERT_TRUE(waitFor([](const ControlSnapshot& s) { return s.Agent.Phase == "failed"; }));
    const ControlSnapshot s = snapshot();
    EXPECT_EQ(s.Runtime.Phase, "failed");
    ASSERT_TRUE(s.LastError);
    EXPECT_EQ(s.LastError->Code, "update_required");
    // The final message is the text of the session's error and names the minimum version.
    EXPECT_EQ(s.LastError->Message, "runner update required: minimum version 0.12.0");
    EXPECT_TRUE(s.LastError->Retryable);
    // The watcher copies the last status before it finishes the session. So one earlier snapshot
    // has the agent still running with the gateway's wording of the same code, and that one is not
    // retryable.
    EXPECT_TRUE(history_.any([](const ControlSnapshot& h) {
      return h.Agent.Phase == "running" && h.LastError && h.LastError->Code == "update_required" &&
             h.LastError->Message == "the Gateway requires a newer provider runtime" &&
             !h.LastError->Retryable;
    }));
    // A new start is possible after a failure.
    ASSERT_TRUE(c.StartAsync());
    ASSERT_TRUE(waitServing());
    close();
  }
  {
    SCOPED_TRACE("ended without an error");
    (void)base::removeAll(tree_.path("state"));
    SharingLifecycle& c = make(managedService(unlistedModel()));
    ASSERT_TRUE(c.StartAsync());
    ASSERT_TRUE(waitServing());
    // Ends the runtime with a successful status. As sharing was still wanted, that counts as a
    // failure with its own code.
    runtimes_.endLastRuntime();
    ASSERT_TRUE(waitFor([](const ControlSnapshot& s) { return s.Agent.Phase == "failed"; }));
    const ControlSnapshot s = snapshot();
    ASSERT_TRUE(s.LastError);
    EXPECT_EQ(s.LastError->Code, "runtime_stopped");
    EXPECT_EQ(s.LastError->Message, "provider runtime stopped unexpectedly");
    EXPECT_TRUE(s.LastError->Retryable);
  }
}

// Starts sharing over a fake endpoint, checks the options given to the connected runtime, and then
// two starts that must fail before a runtime is asked for.
TEST_F(SharingTest, ConnectedEndpointStart) {
  auto endpoint = testing::FakeOpenAIServer::create().value();
  ServiceConfig service = testsupport::connectedService("");
  service.Source.BaseURL = endpoint->baseURL();
  service.Source.BackendModel = "fake-model";

  SharingLifecycle& c = make(service);
  ASSERT_TRUE(c.StartAsync());
  ASSERT_TRUE(waitServing());
  ASSERT_EQ(runtimes_.connected().size(), 1u);
  const ConnectedRuntimeOptions o = runtimes_.connected().front();
  EXPECT_EQ(o.GatewayURL, runtimes_.gateway->url());
  EXPECT_EQ(o.DeviceName, "desktop-provider");
  // The key depends on the capabilities found by the probe, so it is computed again from the ones
  // the runtime received.
  EXPECT_EQ(o.ModelID, connectorLocalOfferKey(o.Capabilities, service));
  EXPECT_EQ(o.PersonalAlias, "my/mine");
  EXPECT_EQ(o.DisplayName, "fake-model");
  EXPECT_EQ(o.BackendURL, endpoint->baseURL());
  EXPECT_EQ(o.BackendAPIKey, "");
  EXPECT_EQ(o.BackendModel, "fake-model");
  EXPECT_EQ(o.RuntimeVersion, "connector");
  EXPECT_EQ(o.Capabilities.front(), "chat");
  EXPECT_TRUE(o.CompatibilityVerified);
  // For a connected endpoint the snapshot shows the endpoint's model name as the key.
  EXPECT_EQ(snapshot().Runtime.ModelKey, "fake-model");
  EXPECT_EQ(snapshot().Runtime.Engine, "");
  // The phase that startConnected writes between the probe and the runtime start.
  EXPECT_TRUE(history_.any([](const ControlSnapshot& h) { return phases(h, "starting", "loading"); }));
  ASSERT_TRUE(c.Stop());

  struct Case {
    // change edits the service and configure the options; a null one is skipped. A case with
    // configure also gets the stalling endpoint below.
    const char* name;
    std::function<void(ServiceConfig&)> change;
    std::function<void(AgentControllerConfig&)> configure;
    std::string code;
  };
  // The missing slug is found before the endpoint is contacted. The slow endpoint runs into a
  // limit of 300 ms, which must show as a failed start and not as a stop.
  const Case failures[] = {
      {"no personal slug", [](ServiceConfig& s) { s.PersonalSlug.clear(); }, nullptr,
       "connector_model_required"},
      {"an endpoint slower than the probe's limit", nullptr,
       [](AgentControllerConfig& o) { o.Sharing.ConnectedProbeLimit = 300ms; }, "runtime_start_failed"},
  };
  for (const auto& t : failures) {
    SCOPED_TRACE(t.name);
    close();
    (void)base::removeAll(tree_.path("state"));
    ServiceConfig changed = service;
    if (t.change) t.change(changed);
    auto o = options();
    if (t.configure) {
      t.configure(o);
      // The handler stays on the shared endpoint, so a case that needs quick answers has to come
      // before this one.
      endpoint->setChatHandler([](const testing::FakeChatRequest&) {
        testing::FakeReply stall;
        stall.after = testing::FakeReply::After::kStall;
        return std::optional<testing::FakeReply>(stall);
      });
    }
    SharingLifecycle& failing = make(changed, std::move(o));
    ASSERT_TRUE(failing.StartAsync());
    ASSERT_TRUE(waitFor([](const ControlSnapshot& s) { return s.Agent.Phase == "failed"; }));
    const ControlSnapshot s = snapshot();
    ASSERT_TRUE(s.LastError);
    EXPECT_EQ(s.LastError->Code, t.code);
    EXPECT_FALSE(s.LastError->Message.empty());
    // The node's token must not end up in a message shown to the person.
    EXPECT_EQ(s.LastError->Message.find(testsupport::kNodeToken), std::string::npos);
    EXPECT_EQ(s.Runtime.ModelKey, "fake-model");
  }
  // Still the one runtime of the successful start: neither failing case reached the hook.
  EXPECT_EQ(runtimes_.connected().size(), 1u);
}

// A task whose thread cannot start, or a start that throws, fails what it began and leaves
// nothing behind for a stop or the next start to wait on.
TEST_F(SharingTest, TaskWithoutAThreadFailsAndStopStillReturns) {
  // Builds a thread hook that refuses the task of the given name and starts the others. The
  // lifecycle's two task names are "sharing start" and "session watcher".
  const auto noThreadFor = [](std::string task) {
    return [task](std::string_view name, const std::function<base::Status()>& start) -> base::Status {
      if (name == task) return base::fail("Resource temporarily unavailable");
      return start();
    };
  };
  auto endpoint = testing::FakeOpenAIServer::create().value();
  ServiceConfig connected = testsupport::connectedService("");
  connected.Source.BaseURL = endpoint->baseURL();
  connected.Source.BackendModel = "fake-model";
  const ServiceConfig managed = managedService(unlistedModel());
  struct Case {
    const char* name;
    ServiceConfig service;
    // An empty name matches no task.
    std::string noThreadFor;  // "": every thread starts
    bool startThrows;
    bool sessionStarted;  // and must be closed
    std::string message;  // of the failure shown
  };
  // The watcher is tried for both kinds of service, because runStart and startConnected each hand
  // over their session on their own.
  const Case cases[] = {
      {"sharing start", managed, "sharing start", false, false,
       "start the sharing start task: Resource temporarily unavailable"},
      {"session watcher of a managed model", managed, "session watcher", false, true,
       "start the session watcher task: Resource temporarily unavailable"},
      {"session watcher of a connected endpoint", connected, "session watcher", false, true,
       "start the session watcher task: Resource temporarily unavailable"},
      {"start that throws", managed, "", true, false, "the sharing start failed unexpectedly"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    close();
    (void)base::removeAll(tree_.path("state"));
    auto o = options();
    o.Hooks.spawnTaskThread = noThreadFor(t.noThreadFor);
    if (t.startThrows) {
      // The thrown text does not appear in the expected message: the lifecycle shows its fixed
      // sentence instead.
      o.Hooks.startRuntime = [](const base::Context&,
                                RuntimeOptions) -> base::Result<std::shared_ptr<RuntimeSession>> {
        throw std::runtime_error("out of memory");
      };
    }
    // The fake executor is shared by the cases and its count goes on, so only the difference says
    // something about this one.
    const int closedBefore = runtimes_.executor->closeCalls();
    SharingLifecycle& c = make(t.service, std::move(o));

    {
      auto started = c.StartAsync();
      // Only the missing start thread is known before StartAsync returns; the other failures come
      // later, on the task.
      EXPECT_EQ(!started, t.noThreadFor == "sharing start");
      if (!started) {
        EXPECT_EQ(started.error().text(), t.message);
      }
      ASSERT_TRUE(waitFor([](const ControlSnapshot& s) { return s.Agent.Phase == "failed"; }));
      const ControlSnapshot s = snapshot();
      EXPECT_EQ(s.Runtime.Phase, "failed");
      EXPECT_FALSE(s.Agent.DesiredRunning);
      ASSERT_TRUE(s.LastError);
      EXPECT_EQ(s.LastError->Code, "runtime_start_failed");
      EXPECT_EQ(s.LastError->Message, t.message);
      // Can be read as soon as the failure shows, because abandonStart closes the session before
      // it fails the start. A start that never had a session must add no close.
      EXPECT_EQ(runtimes_.executor->closeCalls(), closedBefore + (t.sessionStarted ? 1 : 0));
    }
    // Nothing still counts as starting or sharing.
    EXPECT_EQ(activity_->get(), Activity::kIdle);
    // Returns only if the failed start raised its done signal; otherwise this call would hang.
    ASSERT_TRUE(c.Stop());
    EXPECT_TRUE(phases(snapshot(), "stopped", "idle"));
  }
}

// Drives the throttle with a clock set by hand, so the result does not depend on the speed of the
// machine.
TEST(ProgressThrottle, PassesTheFirstTheFinalAndOnePer400ms) {
  base::Clock::time_point now{};
  ProgressThrottle throttle([&] { return now; });
  int passed = 0;
  // 1,000 reports within one second.
  for (int i = 1; i <= 1000; ++i) {
    // i * 1,000 microseconds is i milliseconds, so report 1 comes at 1 ms and report 1,000 at
    // 1,000 ms.
    now = base::Clock::time_point{} + std::chrono::microseconds(i * 1000);
    // After 1 ms the next reports are due at 401 and 801 ms. The one after that would be due at
    // 1,201 ms, beyond the loop, and report 1,000 passes because done equals total.
    passed += throttle.pass(i, 1000) ? 1 : 0;
  }
  EXPECT_EQ(passed, 4);  // at 1 ms, 401 ms and 801 ms, and the final one

  // A switch to verifying passes at once; so does every final report.
  EXPECT_FALSE(throttle.pass(10, 1000, false));
  EXPECT_TRUE(throttle.pass(10, 1000, true));
  // The clock stands at 1,000 ms throughout, so within verifying an ordinary report has to wait
  // again.
  EXPECT_FALSE(throttle.pass(20, 1000, true));
  EXPECT_TRUE(throttle.pass(1000, 1000, true));
  // A repeated final report is not held back either, though no time has passed.
  EXPECT_TRUE(throttle.pass(1000, 1000, true));
  EXPECT_TRUE(throttle.pass(5, 0));  // no total: every report is final
}

}  // namespace
}  // namespace tovrel::provider
