/*
 * Starts the agent as a child in a process group of its own and ends it through the pipe on its
 * standard input, falling back on a group kill. Two fields carry the state: a pid_ of -1 means
 * there is nothing to stop, and a set status_ means the child has already been reaped. The moves,
 * the destructor and stop_agent rely on these so that a child is not waited for twice.
 */
#include "desktop/src/core/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/internal/base/process.h"
#include "desktop/src/core/app_state.h"
#include "desktop/src/core/state_paths.h"

namespace tovrel::desktop {

// The source is left with -1, so its destructor returns at once instead of killing the agent that
// has just moved here.
AgentProcess::AgentProcess(AgentProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), status_(o.status_), stdin_(std::move(o.stdin_)) {}

AgentProcess& AgentProcess::operator=(AgentProcess&& o) noexcept {
  if (this != &o) {
    // The agent held so far must end before its pid is overwritten, or nobody could stop or reap
    // it. This can block for the whole grace period.
    stop_agent();
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
    stdin_ = std::move(o.stdin_);
  }
  return *this;
}

AgentProcess::~AgentProcess() { stop_agent(); }

ChildCheck AgentProcess::check_exit() {
  // A reaped child can't be waited for again and its pid may be reused, so later calls answer from
  // the kept status.
  if (status_) return {ChildState::kExited, *status_, 0};
  ChildCheck c = check_child(pid_);
  if (c.state == ChildState::kExited) status_ = c.status;
  return c;
}

void AgentProcess::stop_agent(std::chrono::milliseconds grace) {
  // Also guards the kill below: a pid of 0 would signal the app's own group, and -1 would become
  // process 1. It makes a second stop harmless.
  if (pid_ <= 0) return;
  stdin_.reset();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // Checked before sleeping, so an agent that has already exited costs no delay. A system error
    // ends the wait as well.
    ChildCheck c = check_exit();
    if (c.state != ChildState::kRunning || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kAgentStopCheck);
  }
  // Always the whole group: the agent's workers and engine run in it, also after it has exited.
  ::kill(-pid_, SIGKILL);
  if (!status_) wait_child(pid_);
  pid_ = -1;
}

base::Result<std::string> resolve_agent_binary(AppState& state) {
  // Returned as it stands, without looking at the disk; an empty value counts as set.
  if (const char* configured = std::getenv("TOVREL_AGENT_BINARY")) return std::string(configured);
  if (auto remembered = state.resource_agent_path.lock()) {
    // A poisoned lock or a path that is no longer a regular file is no error here; the search goes
    // on beside the executable.
    if (**remembered && base::isRegularFile(***remembered)) return ***remembered;
  }
  auto self = base::selfExecutable();
  if (!self) return base::failWrap("resolve desktop executable", self.error());
  const auto slash = self->rfind('/');
  if (slash == std::string::npos) return base::fail("desktop executable has no parent");
  std::string candidate = self->substr(0, slash + 1) + "tovrel-agent";
  if (base::isRegularFile(candidate)) return candidate;
  return base::fail("The internal Tovrel Agent is not installed");
}

base::UniqueFd open_agent_log(const std::string& stateDir) {
  const std::string log = join_path(stateDir, "agent.log");
  (void)::rename(log.c_str(), join_path(stateDir, "agent.previous.log").c_str());
  // Truncating matters when the rename failed and the old log is still in place.
  return base::UniqueFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

base::Result<AgentProcess> start_agent(const std::string& executable, const std::string& stateDir,
                                       const std::string& socketPath) {
  // configure_agent_command: the whole description of the agent's process.
  base::UniqueFd log = open_agent_log(stateDir);
  base::UniqueFd logCopy;
  if (log) {
    // Standard output gets its own descriptor, numbered 3 or higher to stay clear of the standard
    // streams. Both share one file offset, so neither overwrites the other's text. If the copy
    // fails, the log is given up rather than the start.
    logCopy.reset(::fcntl(log.get(), F_DUPFD_CLOEXEC, 3));
    if (!logCopy) log.reset();
  }
  int pipeFds[2];
  // Close-on-exec keeps the write end out of the child. An agent holding it would never see its
  // input end.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return base::fail(std::string("start provider Agent: ") + std::strerror(errno));
  base::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  SpawnSpec spec;
  spec.program = executable;
  spec.argv = {executable};
  spec.env = environment_with({{"TOVREL_PROVIDER_STATE_DIR", stateDir},
                               {"TOVREL_PROVIDER_SOCKET", socketPath},
                               {"TOVREL_DESKTOP_OWNER", "1"}},
                              {"TOVREL_MANAGED_WORKER_PROCESS", "TOVREL_CONNECTED_WORKER_PROCESS"});
  spec.stdinFd = readEnd.get();
  spec.stdoutFd = logCopy.get();
  spec.stderrFd = log.get();
  // Makes the child's pid its group id, which stop_agent needs to signal the group.
  spec.newProcessGroup = true;
  auto pid = spawn_process(spec);
  if (!pid) return base::fail("start provider Agent: " + pid.error().text());
  return AgentProcess(*pid, std::move(writeEnd));
}

bool stop_owned_agent(AppState& state) {
  auto guard = state.agent_process.lock();
  if (!guard) return false;
  std::optional<AgentProcess>& held = **guard;
  if (held) {
    // The move leaves the held object with pid -1, so the reset below kills nothing. The lock
    // stays held until the stop is complete.
    AgentProcess process = std::move(*held);
    held.reset();
    process.stop_agent();
  }
  return true;
}

}  // namespace tovrel::desktop
