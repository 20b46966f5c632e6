// Starting a child with posix_spawn (the GTK process never forks): an explicit argument vector and
// whole environment, the three standard descriptors given by the caller (or the null device),
// optionally its own process group, every other descriptor closed, an empty signal mask and
// default dispositions. Plain functions; thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"

namespace tovrel::desktop {

struct SpawnSpec {
  std::string program;            // a name without "/" is looked up on the search path
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "KEY=value": the child's whole environment
  int stdinFd = -1;               // -1: the null device
  int stdoutFd = -1;
  int stderrFd = -1;
  bool newProcessGroup = false;  // leader of a new group whose id is its pid
};

// The child's pid, or the system error (its text alone, e.g. "No such file or directory").
base::Result<pid_t> spawn_process(const SpawnSpec& spec);

enum class ChildState { kRunning, kExited, kError };
struct ChildCheck {
  ChildState state = ChildState::kRunning;
  int status = 0;  // waitpid status once exited
  int err = 0;     // errno on kError
};
// Non-blocking check of this one child (never any other).
ChildCheck check_child(pid_t pid);
// Waits for this one child without a time limit; the waitpid status or nothing on failure.
std::optional<int> wait_child(pid_t pid);

// The environment of this process as "KEY=value" entries, with these keys changed.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set,
                                          const std::vector<std::string>& remove);

}  // namespace tovrel::desktop
