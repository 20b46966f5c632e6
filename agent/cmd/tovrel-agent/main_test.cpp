// Runs the real tovrel-agent the way the desktop app starts it (and the ways it must refuse).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cmd/tovrel-agent/entry.h"
#include "agent/internal/base/text.h"

extern char** environ;

namespace tovrel::cmd {
namespace {

const std::string kAgent = TOVREL_BIN_DIR "/tovrel-agent";
constexpr auto kPatience = std::chrono::seconds(30);

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A started agent: its pid and the parent ends of its output pipes.
class AgentProcess {
 public:
  struct Options {
    std::vector<std::string> argv;                            // after argv[0]; may start with a wrapper
    std::map<std::string, std::optional<std::string>> env;    // nullopt removes the variable
    int stdinFd = -1;                                         // -1: a pipe kept by the test
  };

  explicit AgentProcess(Options options) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string key = entry.substr(0, entry.find('='));
      if (base::hasPrefix(key, "TOVREL_") || base::hasPrefix(key, "XDG_") || options.env.count(key)) continue;
      env.push_back(entry);
    }
    for (const auto& [key, value] : options.env) {
      if (value) env.push_back(key + "=" + *value);
    }

    int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
    if (options.stdinFd < 0) {
      EXPECT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
      stdinWrite_ = inPipe[1];
    }
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, options.stdinFd >= 0 ? options.stdinFd : inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<std::string> args = options.argv;
    if (args.empty() || args[0] != "/bin/sh") args.insert(args.begin(), kAgent);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    if (inPipe[0] >= 0) ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    stdout_ = outPipe[0];
    stderr_ = errPipe[0];
  }

  ~AgentProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    closeStdin();
    closeStdout();
    if (stderr_ >= 0) ::close(stderr_);
  }

  void closeStdin() {
    if (stdinWrite_ >= 0) ::close(stdinWrite_);
    stdinWrite_ = -1;
  }
  void closeStdout() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // One line of standard output, or nullopt at its end or after the patience ran out.
  std::optional<std::string> readLine() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd fd = {stdout_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // The exit code (-signal when a signal ended it), or nullopt when it did not end in time.
  std::optional<int> waitExit() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::string stderrText() { return readAll(stderr_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdinWrite_ = -1, stdout_ = -1, stderr_ = -1;
  std::string pending_;
};

class AgentMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovrel-agent-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The owner's environment: the variable, a private state folder.
  AgentProcess::Options ownerStart() {
    AgentProcess::Options o;
    o.env["TOVREL_DESKTOP_OWNER"] = "1";
    o.env["TOVREL_PROVIDER_STATE_DIR"] = dir_ + "/state";
    o.env["HOME"] = dir_;
    return o;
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
  ASSERT_GE(keys.size(), 3u) << *line;
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3), (std::vector<std::string>{"time", "level", "msg"}));
  EXPECT_TRUE(base::parseRFC3339(record["time"].get<std::string>())) << *line;
  EXPECT_EQ(record["level"], "INFO");
  EXPECT_EQ(record["msg"], "provider agent ready");

  agent.closeStdin();
  EXPECT_EQ(agent.waitExit(), 0);
  EXPECT_EQ(agent.stderrText(), "");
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
    const char* variable;
    const char* error;  // the worker's own failure when its input ends before the bootstrap
  } cases[] = {
      {"TOVREL_MANAGED_WORKER_PROCESS", "error: read worker bootstrap: EOF\n"},
      {"TOVREL_CONNECTED_WORKER_PROCESS", "error: read connected worker bootstrap: EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    AgentProcess::Options options;  // no owner, an argument: neither matters to a worker
    options.argv = {"--ignored"};
    options.env[c.variable] = "1";
    AgentProcess agent(options);
    agent.closeStdin();
    EXPECT_EQ(agent.waitExit(), 1);
    EXPECT_EQ(agent.stderrText(), c.error);
  }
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
