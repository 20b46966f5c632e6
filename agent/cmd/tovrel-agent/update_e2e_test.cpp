// The agent's app update check and preparation, run whole: the test agent binary over its control
// socket, against a loopback repository server that checks the node token, with a repository
// signed at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "agent/cmd/tovrel-agent/agent_process_test.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/control/control_test_client.h"
#include "agent/internal/provider/gateway/node_credential.h"
#include "agent/internal/testing/servers/http_server.h"
#include "agent/internal/testing/signed_repository.h"

namespace tovrel::cmd {
namespace {

using provider::testclient::ControlTestClient;
using provider::testclient::Json;
using testagent::AgentProcess;
using namespace std::chrono_literals;

// Request paths start with this prefix. Cutting it off gives the path inside the repository
// folder, which is how the handler finds a file and how the tests compare what was asked for.
constexpr std::string_view kBase = "/api/provider/device/updates/linux/";
constexpr std::string_view kToken = "ntk_update_test_token";
// Handed to the agent as its request limit. The stalling faults pause for three times as long,
// 4500 ms, so the agent's limit runs out well before the server goes on.
constexpr auto kRequestLimit = 1500ms;

// Permission bits of the path itself, since lstat does not follow a link. A path that cannot be
// read gives 0, which fails a comparison with 0700 or 0600.
mode_t modeOf(const std::string& path) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in a folder.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a missing folder gives an empty list instead of an exception. Directory
  // order is unspecified, hence the sort before names are compared.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Answers one request instead of the repository; false leaves it to the repository.
using Fault = std::function<bool(const testing::HttpServerRequest&, testing::HttpResponseWriter&)>;

// Gives each test its own temporary folder, signed repository and server. The agent is not started
// here: a test first calls link() if it wants a credential and lays out the state folder, then
// calls start(), then call(). Faults and the repository root can be changed while the server runs.
class AppUpdateTest : public ::testing::Test {
 protected:
  // One key serves the whole suite. Repositories are signed with it and its keyring goes to the
  // agent, so both sides agree in every test.
  static void SetUpTestSuite() { key_ = new testing::SigningKey(testing::SigningKey::create().value()); }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    char tmpl[] = "/tmp/tovrel-update-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The agent reports 0.11.14 as its current version, so 0.12.0 is the update it should offer
    // and 0.11.14 is the entry it must pass over.
    auto repo = testing::writeTestRepository(
        dir_ + "/repo", *key_, {{.version = "0.11.14"}, {.version = "0.12.0", .padding = 300000}});
    ASSERT_TRUE(repo) << repo.error().text();
    repo_ = *repo;
    root_ = repo_.root;
    server_ = testing::HttpServer::create().value();
    server_->handle(std::string(kBase) + "*", [this](const testing::HttpServerRequest& req,
                                                     testing::HttpResponseWriter& w) {
      // Comes before the fault and the repository, so an answer from either one shows that the
      // request carried the token.
      if (req.header("Authorization") != "Bearer " + std::string(kToken)) return (void)w.respond(401);
      {
        std::lock_guard lock(mu_);
        // The fault runs with mu_ held, so it must not call setFault(), setRoot() or root(), which
        // lock the same non-recursive mutex. A fault that pauses also holds up other requests that
        // get this far.
        if (fault_ && fault_(req, w)) return;
      }
      // The root is read anew for each request, after the lock above is released, so setRoot()
      // works on a running server.
      auto body = base::readFileBounded(root() + "/" + req.path.substr(kBase.size()), 256u << 20);
      if (!body) return (void)w.respond(404);
      testing::serveContent(req, w, *body);
    });
  }
  void TearDown() override {
    if (agent_) {
      // Closing its input is what tells the agent to end. A test passes only if the agent then
      // exits with 0, even after failed updates.
      agent_->closeStdin();
      EXPECT_EQ(agent_->waitExit(), 0) << agent_->stderrText();
      agent_.reset();
    }
    // The handler uses mu_, fault_ and root_, which are declared after server_ and would be
    // destroyed before it. The server is therefore dropped here, while they still exist.
    server_.reset();
    (void)base::removeAll(dir_);
  }

  // Saves the credential that makes the agent linked. An empty gateway means the loopback server
  // on its chosen port; a test passes another address to see it refused.
  void link(std::string gateway = "") {
    provider::NodeCredential credential;
    credential.Gateway =
        gateway.empty() ? "ws://127.0.0.1:" + std::to_string(server_->port()) + "/internal/provider/connect"
                        : gateway;
    credential.NodeID = "node_update_test";
    credential.Token = std::string(kToken);
    ASSERT_TRUE(provider::SaveNodeCredential(state() + "/credential.json", credential));
  }
  // Keeps state, socket and HOME inside dir_, away from the real user's files. Returns after the
  // agent's first line has been read, so that call() does not try the socket before the agent is
  // up.
  void start() {
    AgentProcess::Options o;
    o.executable = TOVREL_BIN_DIR "/tovrel-agent-fixture";
    o.env["TOVREL_DESKTOP_OWNER"] = "1";
    o.env["TOVREL_PROVIDER_STATE_DIR"] = state();
    o.env["TOVREL_PROVIDER_SOCKET"] = dir_ + "/run/agent.sock";
    o.env["HOME"] = dir_;
    o.env["TOVREL_FIXTURE_UPDATE_KEYRING"] = key_->keyring();
    o.env["TOVREL_FIXTURE_UPDATE_REQUEST_LIMIT_MS"] = std::to_string(kRequestLimit.count());
    agent_.emplace(std::move(o));
    ASSERT_TRUE(agent_->readLine()) << agent_->stderrText();
  }
  // Opens a new connection for each call and numbers the ids from ui-1. A failure is recorded
  // without ending the test, because gtest's fatal assertions cannot be used in a function that
  // returns a value; the caller then gets a null Json.
  Json call(std::string_view method) {
    auto client = ControlTestClient::overSocket(dir_ + "/run/agent.sock");
    EXPECT_TRUE(client);
    if (!client) return Json();
    auto reply = client->call("ui-" + std::to_string(++calls_), method, Json::object());
    EXPECT_TRUE(reply);
    return reply ? *reply : Json();
  }
  // Waits for a fault that is still running, because the handler holds mu_ throughout. One case's
  // stalled answer is over before the next case's fault is set.
  void setFault(Fault f) {
    std::lock_guard lock(mu_);
    fault_ = std::move(f);
  }
  void setRoot(std::string r) {
    std::lock_guard lock(mu_);
    root_ = std::move(r);
  }
  std::string root() {
    std::lock_guard lock(mu_);
    return root_;
  }
  std::string state() const { return dir_ + "/state"; }
  std::string updates() const { return state() + "/updates"; }
  // Folders whose name starts with the prefix, whatever follows it. An empty result means that a
  // preparation left nothing staged.
  std::vector<std::string> preparedFolders() const {
    std::vector<std::string> out;
    for (const auto& n : namesIn(updates()))
      if (base::hasPrefix(n, "prepared-") && base::isDirectory(updates() + "/" + n)) out.push_back(n);
    return out;
  }

  // Owned by the suite: created before its first test and deleted after its last.
  static testing::SigningKey* key_;
  std::string dir_;
  testing::TestRepository repo_;
  std::unique_ptr<testing::HttpServer> server_;
  std::optional<AgentProcess> agent_;
  int calls_ = 0;
  std::mutex mu_;
  Fault fault_;       // guarded by mu_
  std::string root_;  // guarded by mu_
};

testing::SigningKey* AppUpdateTest::key_ = nullptr;

// A check clears folders left by earlier preparations. The first one here must remove prepared-77
// and nothing else, and the last one must remove the folder that prepare has just made.
TEST_F(AppUpdateTest, CheckPrepareAndTheNextCheckRemovingThePreparedFolder) {
  link();
  // Names that look like prepared folders but are none are left alone.
  ASSERT_TRUE(base::makeDirs(updates() + "/prepared-"));
  ASSERT_TRUE(base::writeFileInPlace(updates() + "/prepared-file", "x"));
  ASSERT_TRUE(base::makeDirs(dir_ + "/elsewhere"));
  // A link to a folder outside updates. The later look at elsewhere shows that clean-up did not
  // reach through the link.
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (updates() + "/prepared-link").c_str()), 0);
  ASSERT_TRUE(base::makeDirs(updates() + "/prepared-77"));
  start();

  // Taken from the package file itself, so the size the agent reports is compared with the real
  // one.
  const int64_t size =
      static_cast<int64_t>(base::readFileBounded(repo_.packagePath("0.12.0"), 1 << 20)->size());
  const Json check = call("app.update.check");
  // The whole reply is compared, so an extra or missing member fails too. This is the agent's
  // first call, hence the id ui-1.
  EXPECT_EQ(check,
            Json::parse(R"({"version":1,"type":"response","id":"ui-1","result":{"current_version":"0.11.14",)"
                        R"("latest_version":"0.12.0","available":true,"supported":true,"size_bytes":)" +
                        std::to_string(size) + "}}"));
  EXPECT_EQ(namesIn(updates()), (std::vector<std::string>{"prepared-", "prepared-file", "prepared-link"}));
  EXPECT_TRUE(base::isDirectory(dir_ + "/elsewhere"));

  const Json prepared = call("app.update.prepare");
  ASSERT_TRUE(prepared.contains("result")) << prepared.dump();
  const std::string folder = prepared["result"].value("directory", "");
  ASSERT_EQ(base::dirName(folder), updates());
  const std::string name = base::baseName(folder);
  // The prefix "prepared-" has 9 characters, so the suffix starts at index 9 and must be one or
  // more digits. "prepared-77" has 11 characters and passes, while "prepared-" and "prepared-link"
  // do not.
  EXPECT_TRUE(name.size() > 9 && name.find_first_not_of("0123456789", 9) == std::string::npos) << name;
  // The folder and its files must be open to their owner alone, whatever the umask of the test
  // run.
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"InRelease", "Packages", "package.deb"}));
  for (const auto& f : namesIn(folder)) EXPECT_EQ(modeOf(folder + "/" + f), 0600u) << f;
  EXPECT_EQ(base::readFileBounded(folder + "/package.deb", 1 << 20).value(),
            base::readFileBounded(repo_.packagePath("0.12.0"), 1 << 20).value());
  EXPECT_EQ(prepared["result"]["size_bytes"], size);
  EXPECT_EQ(prepared["result"]["available"], true);

  const Json again = call("app.update.check");
  EXPECT_TRUE(again.contains("result")) << again.dump();
  EXPECT_FALSE(base::pathExists(folder));
  EXPECT_EQ(namesIn(updates()), (std::vector<std::string>{"prepared-", "prepared-file", "prepared-link"}));

  // Only the index files and the one package were asked for, all with the token.
  std::vector<std::string> paths;
  for (const auto& r : server_->requests()) paths.push_back(r.path.substr(kBase.size()));
  // The first check reads the two index files, prepare reads both again and then the package, and
  // the last check reads both once more: 2 + 3 + 2 = 7 requests in this order. Prepare therefore
  // does not rely on what the check read before it.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"dists/stable/InRelease", "dists/stable/main/binary-amd64/Packages",
                                      "dists/stable/InRelease", "dists/stable/main/binary-amd64/Packages",
                                      "pool/main/t/tovrel-provider/tovrel-provider_0.12.0_amd64.deb",
                                      "dists/stable/InRelease", "dists/stable/main/binary-amd64/Packages"}));
}

// Prepare with only the current version published is a success, not an error. Comparing the whole
// result also shows that it names no directory.
TEST_F(AppUpdateTest, NothingNewerIsNotStaged) {
  auto same = testing::writeTestRepository(dir_ + "/same", *key_, {{.version = "0.11.14"}});
  ASSERT_TRUE(same);
  setRoot(same->root);
  link();
  start();
  const Json prepared = call("app.update.prepare");
  EXPECT_EQ(prepared["result"],
            Json::parse(R"({"current_version":"0.11.14","latest_version":"0.11.14",)"
                        R"("available":false,"supported":true,"size_bytes":)" +
                        std::to_string(base::readFileBounded(same->packagePath("0.11.14"), 1 << 20)->size()) +
                        "}"));
  EXPECT_TRUE(preparedFolders().empty());
}

// Each case breaks one answer and expects its exact message and no folder left behind. One agent
// serves all cases, so each also shows that the failure before it did no lasting harm.
TEST_F(AppUpdateTest, RepositoryFailuresEndThePreparationWithTheirText) {
  link();
  start();
  const std::string deb = "pool/main/t/tovrel-provider/tovrel-provider_0.12.0_amd64.deb";
  const std::string debBody = base::readFileBounded(repo_.packagePath("0.12.0"), 1 << 20).value();
  // Builds a fault for a single path. Other requests return false and get the real file, so a
  // package case first passes the genuine index checks.
  auto on = [](std::string path, std::function<void(testing::HttpResponseWriter&)> answer) -> Fault {
    return [path, answer](const testing::HttpServerRequest& req, testing::HttpResponseWriter& w) {
      if (req.path != std::string(kBase) + path) return false;
      answer(w);
      return true;
    };
  };
  auto status = [&](int code) { return on("dists/stable/InRelease", [code](auto& w) { w.respond(code); }); };
  struct Case {
    const char* name;
    Fault fault;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"redirect",
       on("dists/stable/InRelease",
          [this](auto& w) { w.redirect(302, server_->url() + "/moved/InRelease"); }),
       "Tovrel could not provide the update (HTTP 302). Try again."},
      {"401", status(401), "Link this computer to your Tovrel account again to receive updates."},
      {"403", status(403), "Link this computer to your Tovrel account again to receive updates."},
      {"404", status(404), "No app update has been published for this computer yet. Try checking later."},
      {"500", status(500), "Tovrel could not provide the update (HTTP 500). Try again."},
      {"package announced over its indexed size",
       on(deb,
          [&](auto& w) {
            // The announced length is one byte too large while the body has the right size, so the
            // refusal has to come from the header and not from counting bytes.
            w.begin(200, {{"Content-Length", std::to_string(debBody.size() + 1)}});
            w.write(debBody);
            w.cut();
          }),
       "The update is larger than expected. Nothing was installed."},
      {"package body over its indexed size",
       on(deb,
          [&](auto& w) {
            w.begin(200);  // chunked: no length announced
            // With no length announced, the excess shows only when the extra byte arrives.
            w.write(debBody + "x");
          }),
       "The update is larger than expected. Nothing was installed."},
      {"package one byte different",
       on(deb,
          [&](auto& w) {
            std::string body = debBody;
            // Flips one bit and keeps the length, so a size check cannot notice it and the content
            // has to be compared.
            body[body.size() / 2] ^= 1;
            w.respond(200, body);
          }),
       "The update was damaged. Nothing was installed. Try downloading again."},
      {"package shorter than indexed", on(deb, [&](auto& w) { w.respond(200, debBody.substr(1)); }),
       "The update was damaged. Nothing was installed. Try downloading again."},
      {"package stalls mid-body",
       on(deb,
          [&](auto& w) {
            w.begin(200, {{"Content-Length", std::to_string(debBody.size())}});
            // Part of the body arrives in time, so this tests a stall during the download rather
            // than a server that does not answer.
            w.write(debBody.substr(0, 1000));
            w.pause(kRequestLimit * 3);
          }),
       "Could not save the update. Check free disk space and try again."},
      {"no answer in time", on("dists/stable/InRelease", [](auto& w) { w.pause(kRequestLimit * 3); }),
       "Could not reach Tovrel. Check your connection and try again."},
      {"index replaced",
       on("dists/stable/main/binary-amd64/Packages", [](auto& w) { w.respond(200, "Package: x\n"); }),
       "The update list was damaged. Nothing was installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setFault(c.fault);
    const Json reply = call("app.update.prepare");
    // Dumping the message as Json adds the quotes and escapes it needs inside the expected text.
    EXPECT_EQ(reply["error"],
              Json::parse(R"({"code":"app_update_failed","message":)" + Json(c.message).dump() + "}"));
    EXPECT_TRUE(preparedFolders().empty());
  }
  // The agent must report the 302 and not follow it, so the redirect's target is never asked for.
  for (const auto& r : server_->requests()) EXPECT_FALSE(base::hasPrefix(r.path, "/moved")) << r.path;
}

// Without link() there is no credential. Both methods must fail before any request and before the
// clean-up that a linked check does, so the earlier folder stays.
TEST_F(AppUpdateTest, AnUnlinkedAgentSendsNothingAndKeepsEarlierFolders) {
  ASSERT_TRUE(base::makeDirs(updates() + "/prepared-123"));
  start();
  for (const char* method : {"app.update.check", "app.update.prepare"}) {
    const Json reply = call(method);
    EXPECT_EQ(reply["error"]["message"], "Link this computer to your Tovrel account to check for updates.");
    EXPECT_EQ(reply["error"]["code"], "app_update_failed");
    EXPECT_FALSE(reply["error"].contains("retryable"));
  }
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_TRUE(base::isDirectory(updates() + "/prepared-123"));
}

TEST_F(AppUpdateTest, TheTokenGoesOnlyToAnHttpsOrLoopbackOrigin) {
  // Plain http to a host that is not loopback would show the token to the network.
  link("ws://updates.tovrel.invalid:" + std::to_string(server_->port()) + "/internal/provider/connect");
  ASSERT_TRUE(base::makeDirs(updates() + "/prepared-5"));
  start();
  const Json reply = call("app.update.prepare");
  // The .invalid name would not resolve anyway, so a request count of zero proves little by
  // itself. This message, unlike the one for a failed connection, shows that the address was
  // refused.
  EXPECT_EQ(reply["error"]["message"], "The saved Tovrel address is invalid. Link this computer again.");
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_TRUE(base::isDirectory(updates() + "/prepared-5"));
}

}  // namespace
}  // namespace tovrel::cmd
