// Child processes from a full description: argv (never a shell), the whole environment, which
// standard streams are piped, discarded or inherited, an own process group, every other
// descriptor closed, a clean signal mask and default dispositions in the child. Supervision:
// wait with a Context, time-outs, signal and kill of the group, output caps.
// A Process object is used by one owner at a time; wait() may run on another thread than kill().
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/files.h"

namespace tovrel::base {

// kStdout is for standard error only: the child's standard error is the same descriptor as its
// standard output (one shared pipe when that is piped, so both streams arrive in write order).
enum class Stdio { kInherit, kNull, kPipe, kStdout };

struct ProcessSpec {
  std::string path;               // executable; resolved with lookPath($PATH) when it has no "/"
  std::vector<std::string> argv;  // argv[0] included; empty means {path}
  std::vector<std::string> env;   // "KEY=value" entries: the child's whole environment
  std::string dir;                // working folder; empty keeps the parent's
  Stdio stdinMode = Stdio::kNull;
  Stdio stdoutMode = Stdio::kNull;
  Stdio stderrMode = Stdio::kNull;
  bool newProcessGroup = false;
  // Extra descriptors to hand over: parent fd -> child fd number.
  std::vector<std::pair<int, int>> extraFds;
  // The child is killed (SIGKILL) when this process ends, also by a crash or SIGKILL.
  bool killWithParent = false;
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when killed by a signal
  int signal = 0;  // terminating signal, or 0
  bool success() const { return code == 0; }
  std::string describe() const;  // "exit status 3" / "signal: killed" (Go's texts)
};

class Process {
 public:
  // Starts the child; fails with "fork/exec <path>: <cause>" when it cannot run.
  static Result<Process> start(const ProcessSpec& spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // does not kill or wait; a still running child is left to its owner's policy

  pid_t pid() const { return pid_; }
  // Parent ends of the pipes (empty UniqueFd when not piped); the caller may take them.
  UniqueFd& stdinPipe() { return stdin_; }
  UniqueFd& stdoutPipe() { return stdout_; }
  UniqueFd& stderrPipe() { return stderr_; }

  // Waits for the exit; fails with the context's error when it ends first (child left running).
  Result<ExitStatus> wait(const Context& ctx);
  // Non-blocking: the status when the child has exited.
  std::optional<ExitStatus> tryWait();
  bool exited() const;
  // Sends a signal to the child (or its group when it has its own); no-op after reaping.
  void signal(int sig);
  void kill() { signal(9); }
  // A descriptor that becomes readable once the child has exited (for poll beside other
  // descriptors); -1 where the kernel has no pidfd. Owned by the Process.
  int exitFd() const { return pidfd_.get(); }

 private:
  Process() = default;
  pid_t pid_ = -1;
  bool ownGroup_ = false;
  // Guards status_ and the reaping of pid_, so that signal() never reaches a reaped (reusable)
  // pid. On the heap to keep Process movable.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  std::optional<ExitStatus> status_;  // guarded by *mu_
  UniqueFd pidfd_;                    // readable once the child has exited; empty without pidfd support
  UniqueFd stdin_, stdout_, stderr_;
};

struct RunOutput {
  ExitStatus status;
  std::string stdoutText;
  std::string stderrText;
  bool truncated = false;  // some output beyond the cap was dropped
};

// Runs a command to its end: writes `input` to its standard input (stdin is piped when input is
// not empty, else spec.stdinMode holds), collects stdout and stderr (both always piped; each up
// to outputCap bytes, the rest is read and dropped), kills it (its group when it has one) when
// ctx ends and then fails with the context's error. A non-zero exit is no error: see status.
Result<RunOutput> runCommand(const Context& ctx, ProcessSpec spec, size_t outputCap = 1 << 20,
                             std::string_view input = {});

// The process environment as "KEY=value" entries.
std::vector<std::string> currentEnvironment();
// The value of the process's environment variable name; "" where it is not set.
std::string envValue(std::string_view name);
// Returns env with KEY removed / set.
std::vector<std::string> envWithout(std::vector<std::string> env, std::string_view key);
std::vector<std::string> envWith(std::vector<std::string> env, std::string_view key, std::string_view value);
std::optional<std::string> envLookup(const std::vector<std::string>& env, std::string_view key);
// Looks name up in the folders of pathList (colon-separated), like Go's exec.LookPath: a name
// with a "/" is checked as is; otherwise the first folder holding a regular executable file of
// that name wins. Results that would be relative (empty or relative folders) are refused.
std::optional<std::string> lookPath(std::string_view name, std::string_view pathList);
// The running image of this process, as a path to start it again: the kernel's link to the file
// this process was started from, valid also when an upgrade has since replaced or removed the file
// at its installed path. Process::start runs it from a descriptor, so that the child keeps the
// image's own name as its command name.
inline constexpr std::string_view kSelfImage = "/proc/self/exe";
// kSelfImage, once it is known to be readable.
Result<std::string> selfImage();
// The installed path of the running executable: where it was started from, with the mark " (deleted)"
// that the kernel adds once the file there has been replaced or removed taken off. The file now at
// that path may be a newer build than the one running.
Result<std::string> selfExecutable();
// Makes writes to closed pipes fail with EPIPE instead of killing the process.
void ignoreSigpipe();

}  // namespace tovrel::base
