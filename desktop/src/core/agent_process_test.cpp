/*
 * Drives the start, stop and lookup of the agent against a fake one, whose behaviour is set
 * through FAKE_AGENT_MODE and which reports what it sees in the file named by FAKE_AGENT_INFO.
 * Tests wait for that report before they look at the process. Several check elapsed time, because
 * it tells a quick exit from one forced at the end of the grace period.
 */
#include "desktop/src/core/agent_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "agent/internal/base/process.h"
#include "desktop/src/core/app_state.h"
#include "desktop/src/core/state_paths.h"
#include "desktop/src/core/test_support.h"

namespace tovrel::desktop {
namespace {

using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Whether a process is gone (or a zombie of someone else's, which no longer runs).
bool gone(pid_t pid) {
  // The file can't be read once the process has been reaped, which gives an empty text.
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The program name stands in parentheses and may contain spaces or brackets itself, so the last
  // one is searched for. In "42 (a) b) Z 1" the state letter is two characters after it.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0;
}

bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return ok();
}

TEST(AgentProcessTest, StartsWithTheOwnersSetting) {
  testing::TempDir dir;
  { std::ofstream(dir.file("agent.log")) << "old run"; }
  // The two worker variables are set here so that their absence in the agent proves they were
  // removed; the last one shows that the rest of the environment is passed on.
  ScopedEnv info("FAKE_AGENT_INFO", dir.file("info")), mode("FAKE_AGENT_MODE", "no-socket"),
      worker("TOVREL_MANAGED_WORKER_PROCESS", "1"), connected("TOVREL_CONNECTED_WORKER_PROCESS", "1"),
      kept("TOVREL_TEST_KEPT", "yes");
  auto agent = start_agent(testing::tool("desktop-fake-agent"), dir.path(), dir.file("agent.sock"));
  ASSERT_TRUE(agent) << agent.error().text();
  ASSERT_TRUE(waitFor([&] { return testing::readFile(dir.file("info")).find("env ") != std::string::npos; }));
  // The first "env " line shows only that the report has begun; the pause leaves time for the
  // rest.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto lines = testing::readLines(dir.file("info"));
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // A group id equal to the pid means the agent leads its own group, as the group kill requires.
  EXPECT_TRUE(has("pgid " + std::to_string(agent->pid())));
  EXPECT_TRUE(has("env TOVREL_PROVIDER_STATE_DIR=" + dir.path()));
  EXPECT_TRUE(has("env TOVREL_PROVIDER_SOCKET=" + dir.file("agent.sock")));
  EXPECT_TRUE(has("env TOVREL_DESKTOP_OWNER=1"));
  EXPECT_TRUE(has("env TOVREL_TEST_KEPT=yes"));
  // A blocked signal stays blocked across exec, so a mask inherited from the app would affect the
  // agent.
  EXPECT_TRUE(has("sigmask-empty 1"));
  for (const auto& line : lines) {
    // rfind with position 0 matches only at the start of the line, so a result of 0 would mean the
    // variable got through.
    EXPECT_NE(line.rfind("env TOVREL_MANAGED_WORKER_PROCESS", 0), 0u);
    EXPECT_NE(line.rfind("env TOVREL_CONNECTED_WORKER_PROCESS", 0), 0u);
  }
  std::vector<std::string> fds;
  for (const auto& line : lines) {
    if (line.rfind("fd ", 0) == 0) fds.push_back(line.substr(3));
  }
  std::sort(fds.begin(), fds.end());
  // Nothing but the standard streams may be open: neither the pipe's write end nor the extra log
  // descriptor has leaked into the agent.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  // Both output streams share the fresh log; the old one is kept.
  EXPECT_EQ(testing::readFile(dir.file("agent.previous.log")), "old run");
  EXPECT_EQ(testing::readFile(dir.file("agent.log")), "");
  const auto started = Clock::now();
  agent->stop_agent();  // the agent ends when its input closes
  // Well below the 5 second grace, so the agent ended by itself on the closed pipe and was not
  // waited out.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

// The fake agent writes the pid of a child of its own, which lets the test see that the kill
// reaches the whole group.
TEST(AgentProcessTest, AnAgentThatIgnoresItsInputIsKilledWithItsGroupAfterTheGrace) {
  testing::TempDir dir;
  ScopedEnv info("FAKE_AGENT_INFO", dir.file("child")), mode("FAKE_AGENT_MODE", "ignore-eof");
  auto agent = start_agent(testing::tool("desktop-fake-agent"), dir.path(), dir.file("agent.sock"));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(waitFor([&] { return !testing::readFile(dir.file("child")).empty(); }));
  const pid_t child = std::stoi(testing::readFile(dir.file("child")));
  // Copied now, because stop_agent sets the stored pid to -1.
  const pid_t pid = agent->pid();
  const auto started = Clock::now();
  agent->stop_agent();
  const auto took = Clock::now() - started;
  // The grace of 5000 ms less 100 ms of tolerance; the upper limit leaves 1500 ms for the kill and
  // the reaping.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  EXPECT_TRUE(gone(pid));
  // Polled, unlike the agent itself: stop_agent reaps only its direct child, so this one may take
  // a moment to disappear.
  EXPECT_TRUE(waitFor([&] { return gone(child); }));
}

TEST(AgentProcessTest, AnAgentThatExitedIsStillKilledWithItsGroupAndReapedAtOnce) {
  testing::TempDir dir;
  ScopedEnv mode("FAKE_AGENT_MODE", "exit");
  auto agent = start_agent(testing::tool("desktop-fake-agent"), dir.path(), dir.file("agent.sock"));
  ASSERT_TRUE(agent);
  // This check also reaps the agent and keeps its status, so the later stop has to manage without
  // waiting for it again.
  ASSERT_TRUE(waitFor([&] { return agent->check_exit().state == ChildState::kExited; }));
  const auto started = Clock::now();
  {
    std::optional<AgentProcess> held(std::move(*agent));
    held.reset();  // discarding stops it
  }
  // The first check already reports the exit, so hardly any time may pass.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(100));
}

// The log is moved before the process is spawned, so even a start that fails leaves the previous
// run's log under its new name and an empty current one.
TEST(AgentProcessTest, AFailedStartHasRotatedTheLog) {
  testing::TempDir dir;
  { std::ofstream(dir.file("agent.log")) << "previous"; }
  auto agent = start_agent(dir.file("missing-agent"), dir.path(), dir.file("agent.sock"));
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().text(), "start provider Agent: No such file or directory");
  EXPECT_EQ(testing::readFile(dir.file("agent.previous.log")), "previous");
  EXPECT_TRUE(base::isRegularFile(dir.file("agent.log")));
  EXPECT_EQ(testing::readFile(dir.file("agent.log")), "");
}

TEST(AgentProcessTest, ABareProgramNameIsLookedUpOnTheSearchPath) {
  testing::TempDir dir;
  ScopedEnv path("PATH", std::string(TOVREL_BIN_DIR) + ":/usr/bin:/bin"), mode("FAKE_AGENT_MODE", "exit");
  auto agent = start_agent("desktop-fake-agent", dir.path(), dir.file("agent.sock"));
  ASSERT_TRUE(agent) << agent.error().text();
}

TEST(AgentProcessTest, ResolvingTheExecutable) {
  testing::TempDir dir;
  { std::ofstream(dir.file("tovrel-agent")) << "#!/bin/sh\n"; }
  std::filesystem::create_directory(dir.file("folder"));
  const std::string self = base::selfExecutable().value();
  const std::string beside = self.substr(0, self.rfind('/') + 1) + "tovrel-agent";
  // The build folder may or may not hold a real agent beside the test program, so the expected
  // result is worked out by the resolver's own rule.
  const std::string fallback =
      base::isRegularFile(beside) ? beside : "The internal Tovrel Agent is not installed";
  // Folds path and error text into one string, so a case needs a single expected value.
  auto text = [](const base::Result<std::string>& r) { return r ? *r : r.error().text(); };
  struct Case {
    const char* name;
    // No value means unset or not remembered, which differs from an empty string: an empty
    // variable is still returned.
    std::optional<std::string> variable, remembered;
    std::string want;
  };
  const Case cases[] = {
      {"variable unchecked", "/no/such/agent", dir.file("tovrel-agent"), "/no/such/agent"},
      {"empty variable counts", "", std::nullopt, ""},
      {"remembered file", std::nullopt, dir.file("tovrel-agent"), dir.file("tovrel-agent")},
      {"remembered folder is skipped", std::nullopt, dir.file("folder"), fallback},
      {"remembered file deleted", std::nullopt, dir.file("deleted"), fallback},
      {"nothing remembered", std::nullopt, std::nullopt, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv variable("TOVREL_AGENT_BINARY", c.variable);
    // Fresh for each case, so no remembered path carries over.
    AppState state;
    **state.resource_agent_path.lock() = c.remembered;
    EXPECT_EQ(text(resolve_agent_binary(state)), c.want);
  }
  ScopedEnv variable("TOVREL_AGENT_BINARY", std::nullopt);
  AppState poisoned;
  **poisoned.resource_agent_path.lock() = dir.file("tovrel-agent");
  // The remembered file exists and would be chosen, so getting the fallback shows that a poisoned
  // lock is passed over.
  testing::poison(poisoned.resource_agent_path);
  EXPECT_EQ(text(resolve_agent_binary(poisoned)), fallback);
}

// Having no agent to stop counts as success; only a poisoned lock gives false.
TEST(AgentProcessTest, StopOwnedAgent) {
  AppState empty;
  EXPECT_TRUE(stop_owned_agent(empty));
  AppState poisoned;
  testing::poison(poisoned.agent_process);
  EXPECT_FALSE(stop_owned_agent(poisoned));
}

}  // namespace
}  // namespace tovrel::desktop
