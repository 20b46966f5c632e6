// The agent process the app owns: finding its executable, its log file, starting it in its own
// process group with a standard-input pipe the app keeps, and stopping it (close the pipe, up to
// 5 seconds of 20 ms checks, SIGKILL of the whole group, reap). An AgentProcess always stops its
// agent when it is discarded. One owner at a time (AppState keeps it under its lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/base/files.h"
#include "desktop/src/core/spawn.h"

namespace tovrel::desktop {

struct AppState;

inline constexpr auto kAgentStopGrace = std::chrono::seconds(5);
inline constexpr auto kAgentStopCheck = std::chrono::milliseconds(20);

class AgentProcess {
 public:
  AgentProcess(pid_t pid, base::UniqueFd stdinWrite) : pid_(pid), stdin_(std::move(stdinWrite)) {}
  AgentProcess(AgentProcess&& o) noexcept;
  AgentProcess& operator=(AgentProcess&& o) noexcept;
  ~AgentProcess();  // runs stop_agent

  pid_t pid() const { return pid_; }  // also its process-group id
  bool stdin_open() const { return static_cast<bool>(stdin_); }
  // Non-blocking: still running, exited (status kept) or a system error.
  ChildCheck check_exit();
  // Closes standard input, waits up to `grace` in 20 ms steps, kills the group, reaps.
  void stop_agent(std::chrono::milliseconds grace = kAgentStopGrace);

 private:
  pid_t pid_;
  std::optional<int> status_;  // waitpid status once observed (the child is then reaped)
  base::UniqueFd stdin_;       // write end of the agent's standard input; never written
};

// TOVREL_AGENT_BINARY, else the remembered resource agent when it is a regular file, else
// tovrel-agent beside this executable.
base::Result<std::string> resolve_agent_binary(AppState& state);
// Moves agent.log to agent.previous.log and opens a fresh agent.log; an invalid fd on failure.
base::UniqueFd open_agent_log(const std::string& stateDir);
// Starts the agent ("start provider Agent: <error>" on failure).
base::Result<AgentProcess> start_agent(const std::string& executable, const std::string& stateDir,
                                       const std::string& socketPath);
// Takes the agent out of the state and stops it; false when its lock is poisoned.
bool stop_owned_agent(AppState& state);

}  // namespace tovrel::desktop
