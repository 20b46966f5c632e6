// The controller in-process: construction from a state folder, settings with their revision and
// credential clean-up, the restored engine test, model lists, host facts and pairing.
#include "agent/internal/provider/control/controller.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/control/controller_test_support.h"
#include "agent/internal/testing/fake_pairing_server.h"

namespace tovrel::provider {
namespace {

using testsupport::connectedService;
using testsupport::eventually;
using testsupport::FakeCredentialStore;
using testsupport::hermeticControllerOptions;
using testsupport::kTinyModel;
using testsupport::managedService;
using testsupport::settingsAt;
using testtree::FixtureTree;

// Controllers made in one test share its state folder, credential store and log file, so a second
// controller sees what the first one saved. The log goes to a real file because a test reads it
// back as text.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath_ = tree_.path("agent.log");
    // Opened once for the whole test and handed to the logger of each controller. It is closed in
    // TearDown, after the controllers local to the test body are gone.
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
    ASSERT_GE(logFd_, 0);
  }
  void TearDown() override { ::close(logFd_); }

  std::string stateDir() const { return tree_.path("state"); }

  // Each call gives a fresh record over the same folder, descriptor and store, so a test can
  // change one field without affecting later controllers.
  AgentControllerConfig options() {
    return hermeticControllerOptions(tree_, base::Logger::create(logFd_, base::LogLevel::kInfo), store_);
  }

  // A failed construction is recorded as a test failure and gives null, so callers assert the
  // pointer before using it.
  std::shared_ptr<AgentController> make() {
    auto c = NewAgentController(base::Context::background(), options());
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  // Reads at most 1 MiB; a log that cannot be read gives empty text, which then fails the search
  // for the expected line.
  std::string logText() const { return base::readFileBounded(logPath_, 1 << 20).value_or(""); }

  FixtureTree tree_;
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  std::string logPath_;
  int logFd_ = -1;
};

// With no files in the state folder the settings start at revision 1, which is why the first
// UpdateConfig in other tests expects 1 and brings 2. The settings are compared as whole JSON
// text, so the field names and their order count too.
TEST_F(ControllerTest, FreshStateShowsDefaultsAndHostFacts) {
  auto c = make();
  ASSERT_TRUE(c);
  EXPECT_EQ(base::json::dump(c->Config().toJson()),
            R"({"schema_version":2,"revision":1,"resource_profile":"balanced","services":[]})");
  const ControlSnapshot s = c->state().Snapshot();
  EXPECT_FALSE(s.Node.Paired);
  EXPECT_EQ(s.Node.WorkspaceURL, "");
  EXPECT_EQ(s.ProviderState().Code, "unpaired");
  EXPECT_EQ(s.Host.OS, "linux");
  EXPECT_EQ(s.Host.Architecture, "amd64");
  EXPECT_EQ(s.Host.Accelerator, "cpu");
  EXPECT_GT(s.Host.MemoryTotalBytes, 0);
  EXPECT_EQ(s.Host.GPUName, "");
  EXPECT_FALSE(s.EngineTest);
  EXPECT_EQ(s.Runtime.Phase, "idle");
}

// A null services list in the file is read as an empty one and written as [], so readers of the
// settings get a list. The saved revision 7 and profile are kept, which shows that the file was
// read and not replaced by defaults.
TEST_F(ControllerTest, SettingsWithoutServicesStillListThem) {
  tree_.write("state/node-config.json",
              R"({"schema_version":2,"revision":7,"resource_profile":"performance","services":null})", 0600);
  auto c = make();
  ASSERT_TRUE(c);
  EXPECT_EQ(base::json::dump(c->Config().toJson()),
            R"({"schema_version":2,"revision":7,"resource_profile":"performance","services":[]})");
}

TEST_F(ControllerTest, StartRemovesTemporaryFilesLeftByACrashedSave) {
  // A leftover is recognised by its whole name: a known stem, a dash, digits and .tmp at the end.
  // In the second list, the first name has letters for digits, the second goes on after .tmp, the
  // third has no number, and the fourth has an unknown stem.
  const char* leftovers[] = {".node-config-123456789.tmp", ".credential-42.tmp", "model-identities-7.tmp"};
  const char* kept[] = {".node-config-notes.tmp", ".credential-1.tmp.keep", "credential.tmp", "other-5.tmp"};
  for (const char* name : leftovers)
    tree_.write(std::string("state/") + name, R"({"node_token":"ntk_old"})", 0600);
  for (const char* name : kept) tree_.write(std::string("state/") + name, "mine", 0600);
  tree_.mkdir("state/.credential-9.tmp");  // not a file of ours
  // The clean-up belongs to construction, so building a controller and dropping it at once is
  // enough.
  ASSERT_TRUE(make());
  for (const char* name : leftovers)
    EXPECT_FALSE(base::pathExists(tree_.path(std::string("state/") + name))) << name;
  for (const char* name : kept)
    EXPECT_TRUE(base::pathExists(tree_.path(std::string("state/") + name))) << name;
  EXPECT_TRUE(base::isDirectory(tree_.path("state/.credential-9.tmp")));
}

// A key whose save crashed before the settings named it goes at the next start; the key the
// settings name and every file that is not one of the store's own stay.
TEST_F(ControllerTest, StartRemovesKeyFilesThatNoSettingsName) {
  // Five references of the same valid form, 32 lower-case hex digits after the prefix. They differ
  // only in what lies on disk: a key in use, an unused key, an empty file, a symbolic link and a
  // folder.
  const std::string named = "backend_credential_" + std::string(32, 'a');
  const std::string orphan = "backend_credential_" + std::string(32, 'b');
  const std::string empty = "backend_credential_" + std::string(32, 'c');
  const std::string linked = "backend_credential_" + std::string(32, 'd');
  const std::string folder = "backend_credential_" + std::string(32, 'e');
  // The settings must be on disk before the controller starts, because they decide which keys
  // count as used. Only the first reference is in them.
  ASSERT_TRUE(SaveNodeConfig(tree_.path("state/node-config.json"), settingsAt(2, {connectedService(named)})));
  tree_.write("state/credentials/" + named + ".secret", "sk-named", 0600);
  tree_.write("state/credentials/" + orphan + ".secret", "sk-orphan", 0600);
  // An empty key file is removed like any other unused one; having no content does not protect it.
  tree_.write("state/credentials/" + empty + ".secret", "", 0600);
  // Near misses of the store's naming. The last three carry an extra ending, lack .secret, or have
  // no reference at all.
  const std::string kept[] = {
      "backend_credential_" + std::string(31, 'f') + ".secret",  // one digit short
      "backend_credential_" + std::string(32, 'F') + ".secret",  // not lower case
      orphan + ".secret.keep",
      orphan,
      "notes.secret",
  };
  for (const auto& name : kept) tree_.write("state/credentials/" + name, "mine", 0600);
  // The link has a name the store would use, but it is not a regular file. Both the link and the
  // file it points to must survive.
  const std::string target = tree_.write("elsewhere.secret", "not the store's", 0600);
  tree_.link("state/credentials/" + linked + ".secret", target);
  tree_.mkdir("state/credentials/" + folder + ".secret");

  AgentControllerConfig o = options();
  // Without this the fake store from options() would be used, and the key files written above
  // would not be looked at.
  o.CredentialStore = nullptr;  // the store of the state folder
  auto c = NewAgentController(base::Context::background(), o);
  ASSERT_TRUE(c) << c.error().text();

  EXPECT_EQ(tree_.read("state/credentials/" + named + ".secret"), "sk-named");
  EXPECT_FALSE(base::pathExists(tree_.path("state/credentials/" + orphan + ".secret")));
  EXPECT_FALSE(base::pathExists(tree_.path("state/credentials/" + empty + ".secret")));
  for (const auto& name : kept) EXPECT_EQ(tree_.read("state/credentials/" + name), "mine") << name;
  struct stat st = {};
  // Uses lstat to look at the link itself; stat would follow it and report on the target.
  EXPECT_EQ(::lstat(tree_.path("state/credentials/" + linked + ".secret").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(tree_.read("elsewhere.secret"), "not the store's");
  EXPECT_TRUE(base::isDirectory(tree_.path("state/credentials/" + folder + ".secret")));
  // Reads through the controller's own store, which shows that the kept file is still usable as a
  // key and not merely present.
  EXPECT_EQ((*c)->credentialStore().Get(base::Context::background(), named).value_or(""), "sk-named");
}

TEST_F(ControllerTest, UnreadableFilesStopConstruction) {
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    mode_t mode;
    std::string want;
  };
  // Each file has one fault: the credential with mode 0644 is complete, and the incomplete one has
  // the accepted mode 0600. The start of each message names the file that failed to load.
  const Case cases[] = {
      {"settings with an unknown key", "node-config.json",
       R"({"schema_version":2,"revision":1,"resource_profile":"balanced","services":[],"extra":1})", 0600,
       "load node config: decode node config: json: unknown field \"extra\""},
      {"settings of another schema", "node-config.json",
       R"({"schema_version":3,"revision":1,"resource_profile":"balanced","services":[]})", 0600,
       "load node config: unsupported node config schema version 3"},
      {"credential readable by others", "credential.json",
       R"({"gateway":"wss://g.example/internal/provider/connect","node_id":"n1","node_token":"t"})", 0644,
       "load node credential: node credential must not be readable by group or others"},
      {"incomplete credential", "credential.json", R"({"gateway":"wss://g.example","node_id":"n1"})", 0600,
       "load node credential: node credential is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::removeAll(stateDir());
    // The folder is emptied first, so a faulty file from the case before cannot be what stops this
    // controller.
    tree_.write(std::string("state/") + c.file, c.content, c.mode);
    auto made = NewAgentController(base::Context::background(), options());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.want);
  }

  // A catalog with a malformed digest also stops construction, even on an empty state folder. The
  // error is the validator's own text, without a prefix.
  auto broken = options();
  broken.Catalog->Models.front().Artifact.SHA256 = "not-a-digest";
  (void)base::removeAll(stateDir());
  auto made = NewAgentController(base::Context::background(), broken);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), ValidateModelCatalog(*broken.Catalog).error().text());
}

TEST_F(ControllerTest, UpdateConfigTakesOnlyTheNextRevision) {
  auto c = make();
  ASSERT_TRUE(c);
  // The controller is at revision 1, so only expected 1 with next 2 can pass. Of the pairs below,
  // (1, 3) leaves out a revision, (2, 3) expects one that is not current, and (1, 1) does not move
  // on.
  const struct {
    const char* name;
    uint64_t expected;
    uint64_t next;
  } refused[] = {
      {"skipped revision", 1, 3},
      {"stale expectation", 2, 3},
      {"same revision", 1, 1},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto st = c->UpdateConfig(r.expected, settingsAt(r.next, {managedService("tiny-test")}));
    ASSERT_FALSE(st);
    EXPECT_TRUE(isAgentError(st.error(), ErrRevisionConflict()));
    // A fresh state has no settings file, so finding one here would mean that a refused change had
    // been written.
    EXPECT_FALSE(base::pathExists(base::joinPath(stateDir(), "node-config.json")));
  }

  // The revisions are right here, 1 to 2, which leaves the model key as the only reason to refuse.
  // The later change from 1 to 2 succeeds, so this refusal did not use up the revision.
  auto invalid = settingsAt(2, {managedService("bad key!")});
  auto st = c->UpdateConfig(1, invalid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), ValidateNodeConfig(invalid).error().text());

  const NodeConfig next = settingsAt(2, {managedService("tiny-test")});
  // An accepted change must show in three places: the controller's settings, the file, and the
  // snapshot, whose service and model follow from the new settings.
  ASSERT_TRUE(c->UpdateConfig(1, next));
  EXPECT_EQ(c->Config(), next);
  EXPECT_EQ(LoadNodeConfig(base::joinPath(stateDir(), "node-config.json")).value(), next);
  const ControlSnapshot s = c->state().Snapshot();
  EXPECT_EQ(s.Runtime.ServiceID, "svc-1");
  EXPECT_EQ(s.Runtime.ModelKey, "tiny-test");

  // The revision that was current a moment ago is stale now; a new controller reads the saved one.
  EXPECT_TRUE(isAgentError(c->UpdateConfig(1, next).error(), ErrRevisionConflict()));
  // Drops the only reference before the next controller opens the same folder, so what that one
  // shows comes from the file.
  c.reset();
  auto again = make();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Config(), next);
  EXPECT_EQ(again->state().Snapshot().Runtime.ModelKey, "tiny-test");
}

TEST_F(ControllerTest, UpdateConfigDeletesKeysTheNewSettingsDropped) {
  // The references in the old and new settings are compared: a key is deleted once the new
  // settings no longer name it. Here A is added, kept, then replaced by B, and B goes when a
  // managed service takes its place.
  const std::string keyA = "backend_credential_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string keyB = "backend_credential_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  auto c = make();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->UpdateConfig(1, settingsAt(2, {connectedService(keyA)})));
  ASSERT_TRUE(c->UpdateConfig(2, settingsAt(3, {connectedService(keyA)})));  // kept: nothing deleted
  EXPECT_TRUE(store_->deleted().empty());

  ASSERT_TRUE(c->UpdateConfig(3, settingsAt(4, {connectedService(keyB)})));
  EXPECT_EQ(store_->deleted(), std::vector<std::string>{keyA});

  // A failed deletion is logged and does not fail the change.
  store_->setFailDelete(true);
  // The new settings name no key, so B is to be deleted. The fake records the attempt before
  // failing it, which is why B is in the list below although the deletion did not succeed.
  ASSERT_TRUE(c->UpdateConfig(4, settingsAt(5, {managedService("tiny-test")})));
  EXPECT_EQ(store_->deleted(), (std::vector<std::string>{keyA, keyB}));
  EXPECT_EQ(c->Config().Revision, 5u);
  const std::string log = logText();
  // Matches a contiguous piece of the JSON log line, so the order of its fields matters. It names
  // the reference and the error.
  EXPECT_NE(log.find(R"("level":"WARN","msg":"backend credential cleanup failed","credential_ref":")" + keyB +
                     R"(","error":"secret service is locked"})"),
            std::string::npos)
      << log;
}

TEST_F(ControllerTest, DeleteBackendCredentialRefusesKeysInUse) {
  const std::string inUse = "backend_credential_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string unused = "backend_credential_cccccccccccccccccccccccccccccccc";
  auto c = make();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->UpdateConfig(1, settingsAt(2, {connectedService(inUse)})));
  // The cases follow the three outcomes: a malformed reference, one that the current settings
  // name, and one that may go.
  const struct {
    std::string ref;
    std::string want;  // "" for success
  } cases[] = {
      {"backend_credential_../x", "backend credential reference is invalid"},
      {inUse, "backend credential is still referenced by the active configuration"},
      {unused, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.ref);
    auto st = c->DeleteBackendCredential(base::Context::background(), t.ref);
    EXPECT_EQ(st ? "" : st.error().text(), t.want);
  }
  // The two refused references did not reach the store; only the unused one was passed on for
  // deletion.
  EXPECT_EQ(store_->deleted(), std::vector<std::string>{unused});
}

TEST_F(ControllerTest, RestoresOnlyAFinishedEngineTest) {
  // The unknown field extra is ignored here, whereas the settings file is refused for one.
  const std::string passed =
      R"({"phase":"passed","message":"ok","at":"2026-01-02T03:04:05.5Z","engine":"cpu","device":"CPU","extra":1})";
  struct Case {
    const char* name;
    std::string content;
    bool shown;
  };
  // The padding is trailing white space, which JSON allows, so only the size differs: 4095 bytes
  // in total are read and 4096 are refused. A saved running test is dropped, as the new controller
  // is not running it.
  const Case cases[] = {
      {"passed", passed, true},
      {"just under the limit", passed + std::string(4095 - passed.size(), ' '), true},
      {"at the limit", passed + std::string(4096 - passed.size(), ' '), false},
      {"running", R"({"phase":"running","message":"…","at":"2026-01-02T03:04:05Z"})", false},
      {"not JSON", "{phase", false},
      {"bad time", R"({"phase":"failed","message":"x","at":"yesterday"})", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    tree_.write("state/engine-test.json", t.content, 0600);
    // A result that cannot be used is left out and construction still succeeds, unlike a faulty
    // settings or credential file.
    auto c = make();
    ASSERT_TRUE(c);
    const auto test = c->state().Snapshot().EngineTest;
    ASSERT_EQ(test.has_value(), t.shown);
    if (!t.shown) continue;
    EXPECT_EQ(test->Phase, "passed");
    EXPECT_EQ(test->Engine, "cpu");
    EXPECT_EQ(test->Device, "CPU");
    // The time goes through parsing and formatting, and its half second must survive both.
    EXPECT_EQ(formatSnapshotTime(test->At), "2026-01-02T03:04:05.5Z");
  }
}

TEST_F(ControllerTest, ModelsListCatalogRowsThenFoundFiles) {
  // This file has the content of the catalog's test model, so it should mark that model's row as
  // installed and not add a row of its own.
  const std::string listed = tree_.write("models/pub/tiny-test.gguf", kTinyModel);  // the artifact, any case
  const std::string other = tree_.write("models/mine/Other Model.gguf", "0123456789");
  tree_.write("models/mine/notes.txt", "not a model");
  auto c = make();
  ASSERT_TRUE(c);

  auto rows = c->Models();
  ASSERT_TRUE(rows) << rows.error().text();
  // Three files were written but two rows are expected: the text file is not a model, and the
  // first file is covered by its catalog row.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Key, "tiny-test");
  EXPECT_TRUE((*rows)[0].Listed);
  EXPECT_TRUE((*rows)[0].Installed);
  // A found file gets its key from its path and its display name from the file name without the
  // ending. The settings below use the same key to select it.
  EXPECT_EQ((*rows)[1].Key, localModelKey(other));
  EXPECT_EQ((*rows)[1].DisplayName, "Other Model");
  EXPECT_EQ((*rows)[1].SizeBytes, 10);
  for (const auto& row : *rows) EXPECT_FALSE(row.Selected);

  // Selection is taken from the current settings at each call, so the same controller moves the
  // mark without a restart.
  ASSERT_TRUE(c->UpdateConfig(1, settingsAt(2, {managedService(localModelKey(other))})));
  rows = c->Models();
  ASSERT_TRUE(rows);
  EXPECT_FALSE((*rows)[0].Selected);
  EXPECT_TRUE((*rows)[1].Selected);
}

TEST_F(ControllerTest, DiscoverBackendModelsReportsAnUnreadableKey) {
  auto c = make();
  ASSERT_TRUE(c);
  // The key is needed before the endpoint can be asked, so a failure to load it fails the whole
  // call. The prefix tells it apart from an error of the endpoint.
  auto rows = c->DiscoverBackendModels("http://127.0.0.1:9/v1",
                                       "backend_credential_dddddddddddddddddddddddddddddddd", "");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text(), "load backend credential: OS credential store is unavailable");
}

TEST_F(ControllerTest, DownloadModelIsAlwaysRefused) {
  auto c = make();
  ASSERT_TRUE(c);
  // The key is one the test catalog lists, so the refusal is not about an unknown model.
  auto st = c->DownloadModel(base::Context::background(), "tiny-test");
  ASSERT_FALSE(st);
  EXPECT_TRUE(isAgentError(st.error(), ErrModelDownloadUnavailable()));
}

// One pairing is refused, one succeeds and one replaces it. After each of the first two, both the
// credential file and the snapshot are checked, since they must agree on whether the computer is
// linked.
TEST_F(ControllerTest, PairingSavesThePrivateCredentialAndShowsTheNode) {
  auto server = testing::FakePairingServer::create().value();
  auto o = options();
  o.PairingGateway = server->url();
  auto made = NewAgentController(base::Context::background(), o);
  ASSERT_TRUE(made) << made.error().text();
  auto c = *made;
  const std::string file = base::joinPath(stateDir(), "credential.json");

  // A refusal changes nothing.
  server->script(testing::PairingStep::kPair,
                 testing::FakePairingReply::refusal(403, "code_expired", "Code expired"));
  auto refused = c->Pair(base::Context::background(), "ABCD-2345-EFGH");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "pairing rejected (code_expired): Code expired");
  EXPECT_FALSE(base::pathExists(file));
  EXPECT_FALSE(c->state().Snapshot().Node.Paired);

  // The gateway address was fixed when the controller was built, so a new server needs a new
  // controller. The new server also starts with no recorded requests, which keeps the count below
  // at two.
  server = testing::FakePairingServer::create().value();
  o.PairingGateway = server->url();
  c.reset();
  c = NewAgentController(base::Context::background(), o).value();
  // The code is taken as a person might type it, with spaces around it, lower case and dashes; the
  // later pairing gives the plain form.
  ASSERT_TRUE(c->Pair(base::Context::background(), " abcd-2345-efgh "));
  struct stat st = {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mode matters for the next start: a credential readable by group or others is refused when
  // loaded.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const NodeCredential saved = LoadNodeCredential(file).value();
  EXPECT_EQ(saved.NodeID, "node_fake_1");
  EXPECT_EQ(saved.Token, "ntk_fake_secret_node_token");
  EXPECT_TRUE(base::hasPrefix(saved.DeviceInstanceID, "desktop_"));
  const ControlSnapshot s = c->state().Snapshot();
  EXPECT_TRUE(s.Node.Paired);
  EXPECT_EQ(s.Node.NodeID, "node_fake_1");
  EXPECT_EQ(s.Node.WorkspaceURL, "https://gateway.test/app");
  // Linked but not sharing reads as stopped, where a fresh state reads as unpaired.
  EXPECT_EQ(s.ProviderState().Code, "stopped");

  // Pairing again names the node it replaces and keeps this installation's id.
  ASSERT_TRUE(c->Pair(base::Context::background(), "ABCD2345EFGH"));
  const auto completes = server->requests(testing::PairingStep::kComplete);
  ASSERT_EQ(completes.size(), 2u);
  // The first request has no earlier node to name. The second takes node_fake_1 from the
  // credential the first one saved, and both carry the same installation id, so the server can
  // tell a repeated pairing from a new computer.
  const auto first = base::json::parse(completes[0].body).value();
  const auto second = base::json::parse(completes[1].body).value();
  EXPECT_EQ(first["previous_node_id"], "");
  EXPECT_EQ(second["previous_node_id"], "node_fake_1");
  EXPECT_EQ(first["device_instance_id"], saved.DeviceInstanceID);
  EXPECT_EQ(second["device_instance_id"], saved.DeviceInstanceID);
  EXPECT_EQ(second["device_name"], "Fake node");
}

TEST_F(ControllerTest, APairingCutOffByItsDeadlineLeavesTheOldLink) {
  auto server = testing::FakePairingServer::create().value();
  auto o = options();
  o.PairingGateway = server->url();
  auto c = NewAgentController(base::Context::background(), o).value();
  // Only the last step is held back, so the pairing is cut off after the earlier steps have been
  // answered, the latest point at which the server's answer can still be lost.
  server->delay(testing::PairingStep::kComplete, std::chrono::seconds(20));
  // 300 ms against a delay of 20 s, so the deadline is what ends the call.
  auto [ctx, cancel] =
      base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(300));
  auto st = c->Pair(ctx, "ABCD2345EFGH");
  cancel();
  ASSERT_FALSE(st);
  // The error must still be recognisable as a deadline and not turn into a general pairing
  // failure.
  EXPECT_TRUE(st.error().isDeadlineExceeded()) << st.error().text();
  // The computer was not linked before, so the old state is no credential file and an unpaired
  // snapshot; a half-finished pairing must leave both as they were.
  EXPECT_FALSE(base::pathExists(base::joinPath(stateDir(), "credential.json")));
  EXPECT_FALSE(c->state().Snapshot().Node.Paired);
}

}  // namespace
}  // namespace tovrel::provider
