// Runs the real tovrel-agent the way the desktop app starts it (and the ways it must refuse).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cmd/tovrel-agent/agent_process_test.h"
#include "agent/cmd/tovrel-agent/entry.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/control/control_server.h"
#include "agent/internal/provider/control/control_test_client.h"
#include "agent/internal/provider/controlproto/control_protocol.h"
#include "agent/internal/provider/controlproto/node_config.h"
#include "agent/internal/testing/fake_pairing_server.h"

namespace tovrel::cmd {
namespace {

using provider::testclient::ControlTestClient;
using provider::testclient::Json;
using provider::testclient::OJson;

using testagent::AgentProcess;
using testagent::kAgent;

mode_t modeOf(const std::string& path) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class AgentMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovrel-agent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The owner's environment: the variable, a private state folder.
  AgentProcess::Options ownerStart() {
    AgentProcess::Options o;
    o.env["TOVREL_DESKTOP_OWNER"] = "1";
    o.env["TOVREL_PROVIDER_STATE_DIR"] = dir_ + "/state";
    o.env["TOVREL_PROVIDER_SOCKET"] = socketPath();
    o.env["HOME"] = dir_;
    return o;
  }

  std::string socketPath() const { return dir_ + "/run/agent.sock"; }

  // A client of the running agent's socket.
  ControlTestClient connect() {
    auto c = ControlTestClient::overSocket(socketPath());
    EXPECT_TRUE(c) << "connect " << socketPath();
    return c ? std::move(*c) : ControlTestClient();
  }

  std::string dir_;
};

TEST_F(AgentMainTest, RefusesEveryStartButItsOwners) {
  const std::string owner = "error: " + std::string(kOwnerRequiredText) + "\n";
  const std::string internal = "error: " + std::string(kInternalComponentText) + "\n";

  const std::string regular = dir_ + "/input";
  ASSERT_EQ(std::system(("echo x > '" + regular + "'").c_str()), 0);
  const int regularFd = ::open(regular.c_str(), O_RDONLY | O_CLOEXEC);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(regularFd, 0);
  ASSERT_GE(nullFd, 0);

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> ownerVar;
    int stdinFd;
    std::string want;
  };
  const Case cases[] = {
      {"an argument", {"--help"}, "1", -1, internal},
      {"an empty argument", {""}, "1", -1, internal},
      {"owner unset", {}, std::nullopt, -1, owner},
      {"owner with a space", {}, " 1", -1, owner},
      {"owner true", {}, "true", -1, owner},
      {"stdin a regular file", {}, "1", regularFd, owner},
      {"stdin the null device", {}, "1", nullFd, owner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = ownerStart();
    options.argv = c.argv;
    options.env["TOVREL_DESKTOP_OWNER"] = c.ownerVar;
    options.stdinFd = c.stdinFd;
    AgentProcess agent(options);
    EXPECT_EQ(agent.waitExit(), 1);
    EXPECT_EQ(agent.stderrText(), c.want);
    EXPECT_EQ(agent.readLine(), std::nullopt);  // nothing on standard output
  }
  ::close(regularFd);
  ::close(nullFd);
}

TEST_F(AgentMainTest, RefusesATerminalAsStandardInput) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  auto options = ownerStart();
  options.stdinFd = slave;
  AgentProcess agent(options);
  EXPECT_EQ(agent.waitExit(), 1);
  EXPECT_EQ(agent.stderrText(), "error: " + std::string(kOwnerRequiredText) + "\n");
  ::close(slave);
  ::close(master);
}

TEST_F(AgentMainTest, ReadyLineThenExitsWhenTheOwnerGoesAway) {
  AgentProcess agent(ownerStart());
  auto line = agent.readLine();
  ASSERT_TRUE(line) << agent.stderrText();
  auto record = nlohmann::ordered_json::parse(*line);
  ASSERT_TRUE(record.is_object());
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "control", "state"})) << *line;
  EXPECT_TRUE(base::parseRFC3339(record["time"].get<std::string>())) << *line;
  EXPECT_EQ(record["level"], "INFO");
  EXPECT_EQ(record["msg"], "provider agent ready");
  EXPECT_EQ(record["control"], socketPath());
  EXPECT_EQ(record["state"], "unpaired");
  EXPECT_EQ(modeOf(socketPath()), 0600u);
  EXPECT_EQ(modeOf(dir_ + "/run"), 0700u);

  agent.closeStdin();
  EXPECT_EQ(agent.waitExit(), 0);
  EXPECT_EQ(agent.stderrText(), "");
  EXPECT_FALSE(base::pathExists(socketPath()));
}

TEST_F(AgentMainTest, SurvivesAClosedStandardOutput) {
  AgentProcess agent(ownerStart());
  agent.closeStdout();  // before the agent runs: its ready line meets a broken pipe
  agent.closeStdin();
  EXPECT_EQ(agent.waitExit(), 0);
}

TEST_F(AgentMainTest, StopSignalsEndItInOrderEvenWhenInheritedIgnored) {
  const struct {
    const char* name;
    int sig;
    bool ignoredByParent;
  } cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGTERM ignored by the shell", SIGTERM, true},
      {"SIGINT ignored by the shell", SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = ownerStart();
    if (c.ignoredByParent) options.argv = {"/bin/sh", "-c", "trap '' INT TERM; exec \"$0\"", kAgent};
    AgentProcess agent(options);
    ASSERT_TRUE(agent.readLine());  // ready: the handlers are in place
    agent.signal(c.sig);
    EXPECT_EQ(agent.waitExit(), 0);
    EXPECT_EQ(agent.stderrText(), "");
  }
}

TEST_F(AgentMainTest, BlankStateDirectoryFallsBackToTheDefault) {
  auto options = ownerStart();
  options.env["TOVREL_PROVIDER_STATE_DIR"] = "   ";
  options.env["HOME"] = std::nullopt;
  AgentProcess agent(options);
  EXPECT_EQ(agent.waitExit(), 1);
  EXPECT_EQ(agent.stderrText(), "error: resolve user home directory: $HOME is not defined\n");
}

TEST_F(AgentMainTest, WorkerVariableSelectsTheWorkerRole) {
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    const char* want;
  } cases[] = {
      {"managed", {{"TOVREL_MANAGED_WORKER_PROCESS", "1"}}, "error: read worker bootstrap: EOF\n"},
      {"connected",
       {{"TOVREL_CONNECTED_WORKER_PROCESS", "1"}},
       "error: read connected worker bootstrap: EOF\n"},
      {"both: managed",
       {{"TOVREL_MANAGED_WORKER_PROCESS", "1"}, {"TOVREL_CONNECTED_WORKER_PROCESS", "1"}},
       "error: read worker bootstrap: EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess::Options options;  // no owner, an argument: neither matters to a worker
    options.argv = {"--ignored"};
    options.env = c.env;
    AgentProcess agent(options);
    agent.closeStdin();  // the worker's input ends before its bootstrap
    EXPECT_EQ(agent.waitExit(), 1);
    EXPECT_EQ(agent.stderrText(), c.want);
  }
}

TEST_F(AgentMainTest, RefusesASocketPathHeldByAnotherFile) {
  ASSERT_TRUE(base::makeDirs(dir_ + "/run"));
  ASSERT_TRUE(base::writeFileInPlace(socketPath(), "not a socket"));
  AgentProcess agent(ownerStart());
  EXPECT_EQ(agent.waitExit(), 1);
  EXPECT_EQ(agent.stderrText(),
            "error: control socket path exists and is not a socket: " + socketPath() + "\n");
  EXPECT_EQ(agent.readLine(), std::nullopt);  // no ready line
}

uid_t unusedUid(uid_t from) {
  while (::getpwuid(from) != nullptr) ++from;
  return from;
}

// Every name under dir with its type, mode, owner and inode.
std::string listing(const std::string& dir) {
  std::string out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string();
    struct stat st = {};
    ::lstat(path.c_str(), &st);
    out += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_ino) + "\n";
  }
  return out;
}

// A socket file at path, as a process that is gone leaves it.
void leaveSocket(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
}

// Folders and links on the way to the socket that another user can change: that user could move
// the agent's socket away, put one of their own in its place and read the app's next request. The
// agent neither serves there nor removes, makes or changes anything on the way.
TEST_F(AgentMainTest, RefusesAWayToItsSocketThatAnotherUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folders";
  const uid_t other = unusedUid(61000);
  struct Entry {
    std::string rel;
    bool theirs;
    mode_t mode;            // a folder's; 0 for a socket file or a link
    std::string link = "";  // a link to this place in the layout's folder
  };
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::string socket;
    std::string cause;  // after the layout folder's path
  } cases[] = {
      {"another user's open folder with their socket in it",
       {{"shared", true, 0777}, {"shared/agent.sock", true, 0}},
       "shared/agent.sock",
       "/shared belongs to another user"},
      {"another user's open folder, the socket's folder still to be made",
       {{"theirs", true, 0777}},
       "theirs/sub/agent.sock",
       "/theirs belongs to another user"},
      {"the owner's folder inside another user's",
       {{"theirs", true, 0755}, {"theirs/mine", false, 0700}, {"theirs/mine/agent.sock", false, 0}},
       "theirs/mine/agent.sock",
       "/theirs belongs to another user"},
      {"another user's link in a sticky shared folder, to the owner's folder",
       {{"shared", false, 01777},
        {"mine", false, 0700},
        {"mine/agent.sock", false, 0},
        {"shared/link", true, 0, "mine"}},
       "shared/link/agent.sock",
       "/shared/link is a link of another user"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = dir_ + "/layout-" + std::to_string(++n);
    ASSERT_TRUE(base::makeDirs(at));
    for (const Entry& e : c.entries) {
      const std::string path = at + "/" + e.rel;
      if (!e.link.empty()) {
        std::filesystem::create_symlink(at + "/" + e.link, path);
      } else if (e.mode == 0) {
        leaveSocket(path);
      } else {
        ASSERT_TRUE(std::filesystem::create_directory(path));
        ASSERT_EQ(::chmod(path.c_str(), e.mode), 0);
      }
      if (e.theirs) {
        ASSERT_EQ(::lchown(path.c_str(), other, other), 0);
      }
    }
    const std::string before = listing(at);
    AgentProcess::Options o = ownerStart();
    o.env["TOVREL_PROVIDER_SOCKET"] = at + "/" + c.socket;
    AgentProcess agent(std::move(o));
    const auto exit = agent.waitExit();
    EXPECT_EQ(exit, 1);  // else it serves: its standard error would not end
    if (exit) {
      EXPECT_EQ(agent.stderrText(), "error: harden control socket directory: " + at + c.cause + "\n");
    }
    EXPECT_EQ(agent.readLine(), std::nullopt);  // no ready line
    EXPECT_EQ(listing(at), before);
  }
}

// The agent as the desktop app sees it over its socket: a fresh state, settings and models.
class AgentControlTest : public AgentMainTest {
 protected:
  void SetUp() override {
    AgentMainTest::SetUp();
    start(ownerStart());
  }
  void TearDown() override {
    if (agent_) {
      agent_->closeStdin();
      EXPECT_EQ(agent_->waitExit(), 0) << agent_->stderrText();
      agent_.reset();
    }
    AgentMainTest::TearDown();
  }

  void start(AgentProcess::Options options) {
    agent_.emplace(std::move(options));
    ASSERT_TRUE(agent_->readLine()) << agent_->stderrText();  // ready: the socket listens
  }

  void restart(AgentProcess::Options options) {
    agent_->closeStdin();
    ASSERT_EQ(agent_->waitExit(), 0);
    agent_.reset();
    start(std::move(options));
  }

  static OJson settingsAt(uint64_t revision, const std::string& modelKey) {
    OJson config = {{"schema_version", 2}, {"revision", revision}, {"resource_profile", "balanced"}};
    config["services"] = OJson::array({OJson{{"id", "svc-1"},
                                             {"kind", "llm"},
                                             {"enabled", true},
                                             {"source", {{"type", "managed_model"}, {"model_key", modelKey}}},
                                             {"share_mode", "owner_only"},
                                             {"unshielded_acknowledged", false},
                                             {"context_size", 4096},
                                             {"max_concurrency", 1}}});
    return config;
  }

  std::optional<AgentProcess> agent_;
};

TEST_F(AgentControlTest, FreshStateAndDefaultSettings) {
  auto client = connect();
  auto state = client.call("ui-1", "state.get");
  ASSERT_TRUE(state);
  const Json& snapshot = (*state)["result"];
  EXPECT_EQ(snapshot["version"], 1);
  EXPECT_EQ(snapshot["agent"]["phase"], "stopped");
  EXPECT_EQ(snapshot["node"]["paired"], false);
  EXPECT_FALSE(snapshot["node"].contains("node_id"));
  EXPECT_EQ(snapshot["runtime"]["phase"], "idle");
  EXPECT_EQ(snapshot["host"]["os"], "linux");
  EXPECT_EQ(snapshot["host"]["architecture"], "amd64");
  EXPECT_GT(snapshot["host"]["memory_total_bytes"].get<int64_t>(), 0);
  EXPECT_TRUE(snapshot["host"]["accelerator"].is_string());

  auto config = client.call("ui-2", "config.get");
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["result"].dump(),
            R"({"resource_profile":"balanced","revision":1,"schema_version":2,"services":[]})");
}

TEST_F(AgentControlTest, ConfigUpdateAgainstTheRevision) {
  const std::string file = dir_ + "/state/node-config.json";
  auto client = connect();
  auto stale =
      client.call("ui-1", "config.update", OJson{{"expected_revision", 2}, {"config", settingsAt(3, "m1")}});
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["error"]["code"], "revision_conflict");
  EXPECT_FALSE(base::pathExists(file));

  auto saved =
      client.call("ui-2", "config.update", OJson{{"expected_revision", 1}, {"config", settingsAt(2, "m1")}});
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->contains("result")) << saved->dump();
  EXPECT_EQ((*saved)["result"]["revision"], 2);
  EXPECT_EQ(modeOf(file), 0600u);
  auto onDisk = provider::LoadNodeConfig(file);
  ASSERT_TRUE(onDisk) << onDisk.error().text();
  EXPECT_EQ(onDisk->Revision, 2u);
  EXPECT_EQ(Json::parse(base::json::dump(onDisk->toJson())), (*saved)["result"]);
  EXPECT_EQ(client.call("ui-3", "state.get").value()["result"]["runtime"]["model_key"], "m1");

  // The next agent starts from the saved settings.
  restart(ownerStart());
  auto again = connect();
  EXPECT_EQ(again.call("ui-1", "config.get").value()["result"], (*saved)["result"]);
}

TEST_F(AgentControlTest, AnOversizedFrameEndsTheConnectionWithoutAnAnswer) {
  auto client = connect();
  const uint32_t n = provider::kMaxControlFrameBytes + 1;
  const std::string header = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                              static_cast<char>(n >> 8), static_cast<char>(n)};
  client.writeRaw(header);
  client.writeRaw(std::string(4096, ' '));
  EXPECT_TRUE(client.readsEndOfStream());
  EXPECT_TRUE(connect().call("ui-1", "state.get").value().contains("result"));  // the agent serves on
}

TEST_F(AgentControlTest, AnotherUsersConnectionGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Opened up by hand, so that the other user reaches the socket at all: the peer check is what
  // stands in the way.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod((dir_ + "/run").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
  const std::string request =
      ControlTestClient::frame(ControlTestClient::request("ui-1", "state.get").dump());
  const std::string path = socketPath();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only plain system calls from here on: 0 when the connection ended without a byte.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) ::_exit(12);
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(connect().call("ui-1", "state.get").value().contains("result"));  // its owner is still served
}

TEST_F(AgentControlTest, ModelsListTheFilesUnderTheModelRoot) {
  const std::string root = dir_ + "/models";
  ASSERT_TRUE(base::makeDirs(root + "/nested"));
  const std::vector<std::pair<std::string, std::string>> files = {
      {root + "/tiny-a.gguf", std::string("GGUF") + std::string(12, '\0')},
      {root + "/nested/Tiny B.GGUF", std::string("GGUF") + std::string(28, '\1')},
  };
  for (const auto& [path, content] : files) ASSERT_TRUE(base::writeFileInPlace(path, content));
  ASSERT_TRUE(base::writeFileInPlace(root + "/nested/mmproj-tiny.gguf", "GGUF"));
  ASSERT_TRUE(base::writeFileInPlace(root + "/readme.txt", "no model"));
  auto options = ownerStart();
  options.env["TOVREL_MODEL_ROOT"] = " " + root + " ";
  restart(options);

  auto answer = connect().call("ui-1", "models.list");
  ASSERT_TRUE(answer);
  ASSERT_TRUE((*answer)["result"].is_array()) << answer->dump();
  std::map<std::string, Json> unlisted;
  for (const auto& row : (*answer)["result"]) {
    if (!row["listed"].get<bool>()) unlisted[row["key"].get<std::string>()] = row;
  }
  ASSERT_EQ(unlisted.size(), files.size()) << answer->dump();
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    const std::string key = provider::localModelKey(path);
    ASSERT_TRUE(unlisted.count(key));
    EXPECT_EQ(unlisted[key]["size_bytes"], content.size());
    EXPECT_EQ(unlisted[key]["installed"], true);
    EXPECT_EQ(unlisted[key]["selected"], false);
  }
  EXPECT_EQ(unlisted[provider::localModelKey(files[1].first)]["display_name"], "Tiny B");
}

TEST_F(AgentControlTest, WatchingConnectionsGetNumberedChanges) {
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a.call("ui-1", "state.watch").value().contains("result"));
  ASSERT_TRUE(b.call("ui-1", "state.watch").value().contains("result"));

  auto writer = connect();
  for (uint64_t revision = 1; revision <= 3; ++revision) {
    auto saved =
        writer.call("ui-" + std::to_string(revision), "config.update",
                    OJson{{"expected_revision", revision}, {"config", settingsAt(revision + 1, "m1")}});
    ASSERT_TRUE(saved && saved->contains("result")) << (saved ? saved->dump() : "no answer");
  }
  const uint64_t last = writer.call("ui-9", "state.get").value()["result"]["revision"].get<uint64_t>();

  std::set<uint64_t> all;
  for (auto* client : {&a, &b}) {
    uint64_t sequence = 0, revision = 0;
    while (revision < last) {
      auto event = client->read();
      ASSERT_TRUE(event) << "no event up to revision " << last;
      EXPECT_EQ((*event)["event"], "state.changed");
      EXPECT_GT((*event)["sequence"].get<uint64_t>(), sequence);
      sequence = (*event)["sequence"].get<uint64_t>();
      revision = (*event)["payload"]["revision"].get<uint64_t>();
      EXPECT_TRUE(all.insert(sequence).second) << "sequence " << sequence << " sent twice";
    }
  }
}

TEST_F(AgentControlTest, PairingWritesAPrivateCredentialAndTheNodeTurnsPaired) {
  auto server = testing::FakePairingServer::create().value();
  auto options = ownerStart();
  options.env["TOVREL_PAIRING_GATEWAY"] = " " + server->url() + " ";
  restart(options);

  auto client = connect();
  auto bad = client.call("ui-1", "pair", OJson{{"code", "ABCD2345EFGI"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["error"]["code"], "operation_failed");
  EXPECT_EQ((*bad)["error"]["message"], "pairing code must contain 12 letters or digits");

  auto paired = client.call("ui-2", "pair", OJson{{"code", "abcd-2345-efgh"}});
  ASSERT_TRUE(paired);
  ASSERT_TRUE(paired->contains("result")) << paired->dump();
  EXPECT_EQ((*paired)["result"]["node"]["paired"], true);
  EXPECT_EQ((*paired)["result"]["node"]["node_id"], "node_fake_1");
  const std::string file = dir_ + "/state/credential.json";
  EXPECT_EQ(modeOf(file), 0600u);
  const auto saved = base::json::parse(base::readFileBounded(file, 1 << 16).value()).value();
  EXPECT_EQ(saved["node_token"], "ntk_fake_secret_node_token");

  restart(options);
  auto state = connect().call("ui-1", "state.get");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["result"]["node"]["paired"], true);
}

// The agent on a loopback port with the desktop app's secret, as TOVREL_PROVIDER_CONTROL starts
// it; a port is open to every local user, so this is where strangers knock.
class AgentPortTest : public AgentMainTest {
 protected:
  static constexpr const char* kToken = "secret-of-the-desktop-app-0123456789";

  void TearDown() override {
    if (agent_) {
      agent_->closeStdin();
      EXPECT_EQ(agent_->waitExit(), 0) << agent_->output();
      agent_.reset();
    }
    AgentMainTest::TearDown();
  }

  // Starts the agent, as the user uid when one is given (root only).
  void start(std::optional<uid_t> uid = std::nullopt) {
    port_ = freePort();
    ASSERT_NE(port_, 0);
    AgentProcess::Options o = ownerStart();
    o.env["TOVREL_PROVIDER_CONTROL"] = "127.0.0.1:" + std::to_string(port_);
    o.env["TOVREL_PROVIDER_CONTROL_TOKEN"] = kToken;
    if (uid) {
      ASSERT_EQ(::chown(dir_.c_str(), *uid, *uid), 0);
      const std::string id = std::to_string(*uid);
      o.argv = {"/bin/sh", "-c",
                "exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- \"$0\"", kAgent};
    }
    agent_.emplace(std::move(o));
    ASSERT_TRUE(agent_->readLine()) << agent_->stderrText();
    agent_->collectOutput();
  }

  static uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  // Whether the owner's state.get on a new connection is answered within the wait.
  bool ownerAnswered(std::chrono::milliseconds wait) {
    auto client = ControlTestClient::tcp4(port_);
    if (!client) return false;
    OJson request = ControlTestClient::request("ui-1", "state.get");
    request["token"] = kToken;
    if (!client->send(request)) return false;
    auto answer = client->read(wait);
    return answer && answer->contains("result");
  }

  // Whether the owner's state.get is answered within the patience, asking again whenever the
  // connection is closed on it.
  bool ownerServed(std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ownerAnswered(std::chrono::seconds(2))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A figure of the agent's /proc/<pid>/status ("VmRSS", in KiB; "Threads").
  long status(const std::string& key) const {
    auto text = base::readFileBounded("/proc/" + std::to_string(agent_->pid()) + "/status", 1 << 16);
    if (!text) return -1;
    for (const auto& line : base::split(*text, "\n")) {
      if (base::hasPrefix(line, key + ":")) return std::atol(line.substr(key.size() + 1).c_str());
    }
    return -1;
  }

  size_t logCount(const std::string& msg) {
    size_t n = 0;
    for (const auto& line : base::split(agent_->output(), "\n")) {
      auto j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) ++n;
    }
    return n;
  }

  uint16_t port_ = 0;
  std::optional<AgentProcess> agent_;
};

// Connections that only announce a large frame, more of them than the cap: the oldest are closed
// as the newer come in, the others cost no body's memory and go at the first-request limit.
TEST_F(AgentPortTest, IdleConnectionsAreCappedCostLittleAndGoAtTheFirstRequestLimit) {
  ASSERT_NO_FATAL_FAILURE(start());  // no connection of its own yet: all places are free
  const long rssBefore = status("VmRSS");
  const uint32_t n = provider::kMaxControlFrameBytes;
  const std::string announce = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n), '{'};
  constexpr int kExtra = 8;
  std::vector<ControlTestClient> idle;
  idle.reserve(provider::kMaxControlConnections + kExtra);
  for (int i = 0; i < provider::kMaxControlConnections + kExtra; ++i) {
    auto c = ControlTestClient::tcp4(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->writeRaw(announce));
    idle.push_back(std::move(*c));
  }
  // As many as are over the cap are closed without an answer, right away. All are given the same
  // 300 ms and then looked at quickly: 40 waits of 300 ms one after another would come close to
  // the first-request limit, which then closes the others too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<bool> closedAtOnce;
  for (auto& c : idle) closedAtOnce.push_back(c.readsEndOfStream(std::chrono::milliseconds(10)));
  EXPECT_EQ(std::count(closedAtOnce.begin(), closedAtOnce.end(), true), kExtra);
  EXPECT_EQ(logCount("control connection closed: too many open connections"), 1u) << agent_->output();
  // Their announced bodies would take 32 MiB; their threads (more under a sanitizer) take far less.
  EXPECT_LT(status("VmRSS") - rssBefore, 16 * 1024) << "KiB more for frames that never came";

  // The rest go once the first-request limit has passed, and the owner is served again.
  int closedLater = 0;
  for (size_t i = 0; i < idle.size(); ++i) {
    if (!closedAtOnce[i]) closedLater += idle[i].readsEndOfStream(std::chrono::seconds(15)) ? 1 : 0;
  }
  EXPECT_EQ(closedLater, provider::kMaxControlConnections);
  EXPECT_TRUE(ownerServed(std::chrono::seconds(10)));
}

// Another user floods the port while the agent, under a process limit of its own user, can start
// only a few more threads: connections it cannot serve are closed, it keeps running, and its
// owner is served again once the idle ones are gone.
TEST_F(AgentPortTest, AFloodUnderALowProcessLimitLeavesTheOwnerServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as a user of its own";
  constexpr uid_t kAgentUser = 61234;  // no other process runs as this user
  ASSERT_NO_FATAL_FAILURE(start(kAgentUser));
  ASSERT_TRUE(ownerServed(std::chrono::seconds(10)));
  const long threads = status("Threads");
  ASSERT_GT(threads, 0);
  // Set by the agent's own user: changing another user's limits takes a capability that root in a
  // container may lack.
  const std::string id = std::to_string(kAgentUser), limit = std::to_string(threads + 8);
  ASSERT_EQ(std::system(("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- prlimit --pid " +
                         std::to_string(agent_->pid()) + " --nproc=" + limit + ":" + limit)
                            .c_str()),
            0);

  std::vector<ControlTestClient> flood;
  flood.reserve(400);
  for (int i = 0; i < 400; ++i) {
    auto c = ControlTestClient::tcp4(port_);
    if (c) flood.push_back(std::move(*c));
  }
  EXPECT_TRUE(ownerServed(std::chrono::seconds(30))) << agent_->output();
  EXPECT_TRUE(testagent::processExists(agent_->pid()));
  EXPECT_EQ(logCount("control task failed"), 0u) << agent_->output();
  flood.clear();
}

// Another user holds more idle connections than there are places and renews them before the
// first-request limit frees any: the owner, who asks at once, is answered every time meanwhile.
TEST_F(AgentPortTest, AnotherUsersIdleConnectionsNeverKeepTheOwnerOut) {
  // As root the agent runs as a user of its own and the flood comes from root; else both are the
  // same user, which the port does not tell apart anyway.
  constexpr uid_t kAgentUser = 61235;  // no other process runs as this user
  if (::geteuid() == 0) {
    ASSERT_NO_FATAL_FAILURE(start(kAgentUser));
  } else {
    ASSERT_NO_FATAL_FAILURE(start());
  }
  // Each step the oldest connection is renewed and those the agent closed are replaced at once,
  // so that a place freed by any of them is taken again within a step.
  constexpr size_t kFlood = provider::kMaxControlConnections + 8;
  constexpr auto kStep = std::chrono::milliseconds(100);
  std::atomic<bool> stop{false};
  std::atomic<int> dropped{0};  // flood connections the agent closed
  std::thread flood([&] {
    std::list<ControlTestClient> held;  // erased from the middle: the client cannot be assigned
    while (!stop.load()) {
      if (held.size() >= kFlood) held.pop_front();
      for (auto it = held.begin(); it != held.end();) {
        if (!it->peerClosed()) {
          ++it;
          continue;
        }
        dropped.fetch_add(1);
        it = held.erase(it);
      }
      while (held.size() < kFlood && !stop.load()) {
        if (auto c = ControlTestClient::tcp4(port_)) held.push_back(std::move(*c));
      }
      std::this_thread::sleep_for(kStep);
    }
  });
  struct Ender {
    std::atomic<bool>& stop;
    std::thread& flood;
    ~Ender() {
      stop.store(true);
      flood.join();
    }
  } ender{stop, flood};
  // The places are all taken once the agent has closed the first ones over the cap.
  const auto deadline = std::chrono::steady_clock::now() + testagent::kPatience;
  while (dropped.load() < 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(dropped.load(), 8);

  const int droppedBefore = dropped.load();
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    // A second try only for a machine too busy to answer within the second.
    if (ownerAnswered(std::chrono::seconds(1)) || ownerAnswered(std::chrono::seconds(1))) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(answered, 10);
  EXPECT_GT(dropped.load(), droppedBefore) << "the flood held every place while the owner asked";
  EXPECT_EQ(logCount("control task failed"), 0u) << agent_->output();
}

TEST(PairingOriginTest, FromGatewayURL) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"wss://gateway.example/internal/provider/connect", "https://gateway.example"},
      {"ws://127.0.0.1:8080/internal/provider/connect?x=1#f", "http://127.0.0.1:8080"},
      {"https://u@gateway.example/", "https://u@gateway.example"},
      {"ftp://files.example/pub", "ftp://files.example"},
      {"http://[::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(pairingOrigin(c.url), c.want);
  }
}

}  // namespace
}  // namespace tovrel::cmd
