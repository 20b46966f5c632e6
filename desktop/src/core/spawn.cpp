/*
 * Starts child processes and follows them to their end. spawn_process turns a SpawnSpec into
 * posix_spawn file actions and attributes and returns the pid; the caller then polls it with
 * check_child or blocks in wait_child, and either one reaps the child. environment_with builds the
 * environment list that a spec needs.
 */
#include "desktop/src/core/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/internal/base/files.h"

extern char** environ;

namespace tovrel::desktop {
namespace {

// RAII for the spawn attribute and file-action objects.
struct SpawnObjects {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnObjects() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnObjects() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The result points into strings, which must outlive it unchanged. The closing null is how
// posix_spawn finds the end of the list.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<pid_t> spawn_process(const SpawnSpec& spec) {
  base::UniqueFd devNull;
  // Opened only when a standard descriptor was left out, and kept by devNull until the spawn call
  // has returned.
  if (spec.stdinFd < 0 || spec.stdoutFd < 0 || spec.stderrFd < 0) {
    devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return base::fail(std::strerror(errno));
  }
  auto pick = [&](int fd) { return fd >= 0 ? fd : devNull.get(); };
  SpawnObjects o;
  // dup2 clears close-on-exec on the target; a descriptor already at its place needs it cleared
  // by hand, which posix_spawn's dup2 of a descriptor onto itself does (glibc 2.29 and later).
  const int fds[3] = {pick(spec.stdinFd), pick(spec.stdoutFd), pick(spec.stderrFd)};
  for (int target = 0; target < 3; ++target)
    posix_spawn_file_actions_adddup2(&o.actions, fds[target], target);
  // File actions run in the order they were added, so this must follow the dup2 calls: earlier, it
  // would close their sources.
  posix_spawn_file_actions_addclosefrom_np(&o.actions, 3);

  // An attribute takes effect only if its flag is set. Without these two the child would inherit
  // this process's blocked and ignored signals.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&o.attr, &none);
  posix_spawnattr_setsigdefault(&o.attr, &all);
  if (spec.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&o.attr, 0);
  }
  posix_spawnattr_setflags(&o.attr, flags);

  // A named copy, because args points into it until the child is started; an empty argv becomes
  // the program name alone.
  std::vector<std::string> argv = spec.argv.empty() ? std::vector<std::string>{spec.program} : spec.argv;
  auto args = pointers(argv);
  auto env = pointers(spec.env);
  pid_t pid = -1;
  // The lookup uses the PATH of this process, not one given in spec.env.
  const bool search = spec.program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, spec.program.c_str(), &o.actions, &o.attr, args.data(), env.data())
                  : posix_spawn(&pid, spec.program.c_str(), &o.actions, &o.attr, args.data(), env.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return base::fail(std::strerror(rc));
  return pid;
}

// kExited is reported once: that call reaps the child, and a later one for the same pid gets
// kError with ECHILD.
ChildCheck check_child(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return {ChildState::kExited, status, 0};
    if (r == 0) return {ChildState::kRunning, 0, 0};
    if (errno == EINTR) continue;
    return {ChildState::kError, 0, errno};
  }
}

std::optional<int> wait_child(pid_t pid) {
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

// A key in both lists ends up set, since the new values are appended regardless of remove. With
// A=1 in the environment, setting A to 2 drops the old entry and adds A=2 at the end.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set,
                                          const std::vector<std::string>& remove) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool drop = std::any_of(remove.begin(), remove.end(), [&](const std::string& k) { return k == key; }) ||
                std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == key; });
    if (!drop) out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

}  // namespace tovrel::desktop
