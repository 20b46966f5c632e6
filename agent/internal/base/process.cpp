#include "agent/internal/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>

namespace tovrel::base {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Signal names as Go's syscall package prints them.
const char* signalName(int sig) {
  static const char* const kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof kNames / sizeof kNames[0])) return kNames[sig];
  return nullptr;
}

ExitStatus decodeStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// What the child reports through the exec-error pipe before it exits.
struct ChildFailure {
  enum Stage : int { kSetup = 0, kChdir = 1, kExec = 2 };
  int stage;
  int err;
};

[[noreturn]] void childFail(int errFd, ChildFailure::Stage stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(errFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Everything the child needs, built before fork: between fork and exec only async-signal-safe
// calls are made, so nothing there allocates.
struct ChildPlan {
  std::string path;
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, envp;
  const char* dir = nullptr;
  bool newGroup = false;
  bool selfImage = false;                  // path is kSelfImage: exec this process's own image
  pid_t killWithParent = 0;                // the parent's pid when the child dies with it
  std::vector<std::pair<int, int>> moves;  // source fd -> child fd, applied in order
  std::vector<int> scratch;                // room for the duplicated sources
  int lowestFree = 3;                      // above every child fd number
};

[[noreturn]] void runChild(ChildPlan& plan, int errFd) {
  if (plan.killWithParent != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(errFd, ChildFailure::kSetup);
    // The parent may have ended before the signal was armed.
    if (::getppid() != plan.killWithParent) ::_exit(127);
  }
  if (plan.newGroup && ::setpgid(0, 0) != 0) childFail(errFd, ChildFailure::kSetup);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);  // SIGKILL, SIGSTOP and internal ones refuse
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);

  // Move the error pipe and every source above the child fd numbers first, so that no dup2 below
  // overwrites a source that a later move still needs.
  int moved = ::fcntl(errFd, F_DUPFD_CLOEXEC, plan.lowestFree);
  if (moved < 0) childFail(errFd, ChildFailure::kSetup);
  errFd = moved;
  for (size_t i = 0; i < plan.moves.size(); ++i) {
    plan.scratch[i] = ::fcntl(plan.moves[i].first, F_DUPFD_CLOEXEC, plan.lowestFree);
    if (plan.scratch[i] < 0 && errno != EBADF) childFail(errFd, ChildFailure::kSetup);
  }
  // Every descriptor from 3 up closes at exec, except those placed below.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    struct rlimit rl {};
    rlim_t top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) top = rl.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  for (size_t i = 0; i < plan.moves.size(); ++i) {
    int target = plan.moves[i].second;
    if (plan.scratch[i] < 0) {  // an inherited stream that the parent does not have open
      ::close(target);
      continue;
    }
    if (::dup2(plan.scratch[i], target) < 0) childFail(errFd, ChildFailure::kSetup);
  }

  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) childFail(errFd, ChildFailure::kChdir);
  if (plan.selfImage) {
    // After fork the link names the parent's image. Run from a descriptor of it rather than from
    // the link's path, which would make "exe" the child's command name.
    const int image = ::open(plan.path.c_str(), O_PATH | O_CLOEXEC);
    if (image < 0) childFail(errFd, ChildFailure::kExec);
    ::syscall(SYS_execveat, image, "", plan.argv.data(), plan.envp.data(), AT_EMPTY_PATH);
    if (errno != ENOSYS) childFail(errFd, ChildFailure::kExec);
  }
  ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  childFail(errFd, ChildFailure::kExec);
}

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", "", errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Writes to a pipe whose reader may be gone: EPIPE comes back as an error instead of a SIGPIPE
// that would end this process.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Forks with every signal blocked, so that no handler of this process runs in the child between
// fork and the reset of dispositions. The pid, or -1 with errno set.
pid_t forkChild(ChildPlan& plan, int readEnd, int writeEnd) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)readEnd;  // never closed: the child only writes and then execs or exits
    runChild(plan, writeEnd);
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = forkErr;
  return pid;
}

// The kernel sends the parent-death signal when the thread that forked the child ends, not the
// process: children that die with this process are therefore forked by one thread that lives as
// long as the process. Made on first use and never destroyed.
class LifetimeForker {
 public:
  // nullptr when its thread cannot be started.
  static LifetimeForker* get() {
    static LifetimeForker* forker = [] {
      auto* f = new LifetimeForker();
      try {
        std::thread([f] { f->serve(); }).detach();
      } catch (const std::system_error&) {
        delete f;
        return static_cast<LifetimeForker*>(nullptr);
      }
      return f;
    }();
    return forker;
  }

  // Runs job on the forker's thread and returns what it returned (with its errno).
  pid_t run(const std::function<pid_t()>& job) {
    struct Slot {
      pid_t pid = -1;
      int err = 0;
      bool done = false;
    } slot;
    std::unique_lock lock(mu_);
    jobs_.push_back([&] {
      const pid_t pid = job();
      const int err = errno;
      std::lock_guard inner(mu_);
      slot = Slot{pid, err, true};
      cv_.notify_all();
    });
    cv_.notify_all();
    cv_.wait(lock, [&] { return slot.done; });
    errno = slot.err;
    return slot.pid;
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
};

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) {
    const char* name = signalName(signal);
    return std::string("signal: ") + (name != nullptr ? name : "signal " + std::to_string(signal));
  }
  return "exit status " + std::to_string(code);
}

Result<Process> Process::start(const ProcessSpec& spec) {
  if (spec.path.empty()) return fail("exec: no command");
  ChildPlan plan;
  if (spec.path.find('/') == std::string::npos) {
    const char* pathEnv = std::getenv("PATH");
    auto found = lookPath(spec.path, pathEnv != nullptr ? pathEnv : "");
    if (!found) return fail("exec: \"" + spec.path + "\": executable file not found in $PATH");
    plan.path = *found;
  } else {
    plan.path = spec.path;
  }
  if (!spec.dir.empty()) {
    struct stat st {};
    if (::stat(spec.dir.c_str(), &st) != 0) return fail(Error::fromErrno("chdir", spec.dir, errno));
    plan.dir = spec.dir.c_str();
  }
  plan.argvStore = spec.argv.empty() ? std::vector<std::string>{spec.path} : spec.argv;
  plan.envStore = spec.env;
  for (auto& a : plan.argvStore) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.envStore) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.newGroup = spec.newProcessGroup;
  plan.selfImage = plan.path == kSelfImage;

  // The child's ends of its streams; parent ends go into the Process.
  Process p;
  UniqueFd devNull;
  std::vector<UniqueFd> childEnds;
  const Stdio modes[3] = {spec.stdinMode, spec.stdoutMode, spec.stderrMode};
  UniqueFd* parentEnds[3] = {&p.stdin_, &p.stdout_, &p.stderr_};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::kStdout) {
      if (target != 2)
        return fail("fork/exec " + plan.path + ": only standard error can share standard output");
      plan.moves.emplace_back(plan.moves[1].first, target);
      continue;
    }
    switch (modes[target]) {
      case Stdio::kInherit:
        plan.moves.emplace_back(target, target);
        break;
      case Stdio::kNull:
        if (!devNull) {
          devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!devNull)
            return fail(Error::wrap("fork/exec " + plan.path, Error::fromErrno("open", "/dev/null", errno)));
        }
        plan.moves.emplace_back(devNull.get(), target);
        break;
      case Stdio::kStdout:
        break;  // handled above
      case Stdio::kPipe: {
        auto pipe = makePipe();
        if (!pipe) return failWrap("fork/exec " + plan.path, pipe.error());
        UniqueFd& childEnd = target == 0 ? pipe->first : pipe->second;
        UniqueFd& parentEnd = target == 0 ? pipe->second : pipe->first;
        plan.moves.emplace_back(childEnd.get(), target);
        *parentEnds[target] = std::move(parentEnd);
        childEnds.push_back(std::move(childEnd));
        break;
      }
    }
  }
  for (const auto& [from, to] : spec.extraFds) {
    if (to < 0) return fail("fork/exec " + plan.path + ": invalid child descriptor " + std::to_string(to));
    plan.moves.emplace_back(from, to);
  }
  for (const auto& m : plan.moves) plan.lowestFree = std::max(plan.lowestFree, m.second + 1);
  plan.scratch.assign(plan.moves.size(), -1);

  auto errPipe = makePipe();
  if (!errPipe) return failWrap("fork/exec " + plan.path, errPipe.error());

  const int readEnd = errPipe->first.get(), writeEnd = errPipe->second.get();
  pid_t pid = -1;
  if (spec.killWithParent) {
    LifetimeForker* forker = LifetimeForker::get();
    if (forker == nullptr) return fail("fork/exec " + plan.path + ": cannot start the forking thread");
    plan.killWithParent = ::getpid();
    pid = forker->run([&] { return forkChild(plan, readEnd, writeEnd); });
  } else {
    pid = forkChild(plan, readEnd, writeEnd);
  }
  const int forkErr = errno;
  if (pid < 0) return fail(Error::fromErrno("fork/exec", plan.path, forkErr));

  errPipe->second.reset();
  childEnds.clear();
  devNull.reset();
  if (spec.newProcessGroup) ::setpgid(pid, pid);  // also here, so the group exists once start returns

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(errPipe->first.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof failure) return fail("fork/exec " + plan.path + ": child setup failed");
    if (failure.stage == ChildFailure::kChdir) {
      return failWrap("fork/exec " + plan.path, Error::fromErrno("chdir", spec.dir, failure.err));
    }
    return fail(Error::fromErrno("fork/exec", plan.path, failure.err));
  }

  p.pid_ = pid;
  p.ownGroup_ = spec.newProcessGroup;
  int pidfd = pidfdOpen(pid);
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    p.pidfd_.reset(pidfd);
  }
  return p;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      ownGroup_(o.ownGroup_),
      mu_(std::move(o.mu_)),
      status_(std::move(o.status_)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    ownGroup_ = o.ownGroup_;
    mu_ = std::move(o.mu_);
    status_ = std::move(o.status_);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Process::~Process() = default;

std::optional<ExitStatus> Process::tryWait() {
  if (!mu_ || pid_ <= 0) return std::nullopt;
  std::lock_guard lock(*mu_);
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = decodeStatus(st);
  } else if (r < 0 && errno == ECHILD) {
    status_ = ExitStatus{};  // reaped elsewhere (SIGCHLD ignored); the status is lost
  }
  return status_;
}

bool Process::exited() const {
  if (!mu_) return true;
  std::lock_guard lock(*mu_);
  return status_.has_value();
}

Result<ExitStatus> Process::wait(const Context& ctx) {
  if (pid_ <= 0) return fail("wait: process not started");
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    if (auto st = tryWait()) return *st;
    if (ctx.done()) return fail(ctx.errOrCanceled());
    struct pollfd fds[2] = {{ctx.fd(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
    int timeout = -1;
    nfds_t n = 2;
    if (!pidfd_) {  // no pidfd: look again after a short, growing pause
      n = 1;
      timeout = static_cast<int>(backoff.count());
      backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
    }
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) return fail(Error::fromErrno("wait", "", errno));
  }
}

void Process::signal(int sig) {
  if (!mu_ || pid_ <= 0) return;
  std::lock_guard lock(*mu_);
  if (status_) return;  // reaped: the pid may belong to someone else now
  if (ownGroup_) {
    ::kill(-pid_, sig);
  } else if (!pidfd_ || pidfdSendSignal(pidfd_.get(), sig) != 0) {
    ::kill(pid_, sig);
  }
}

Result<RunOutput> runCommand(const Context& ctx, ProcessSpec spec, size_t outputCap, std::string_view input) {
  spec.stdoutMode = Stdio::kPipe;
  spec.stderrMode = Stdio::kPipe;
  if (!input.empty()) spec.stdinMode = Stdio::kPipe;
  if (ctx.done()) return fail(ctx.errOrCanceled());
  Process p = TOVREL_TRY(Process::start(spec));

  auto endWith = [&p](Error e) -> Result<RunOutput> {
    p.kill();
    (void)p.wait(Context::background());
    return fail(std::move(e));
  };

  RunOutput out;
  UniqueFd in = std::move(p.stdinPipe());
  if (in && input.empty()) in.reset();
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  UniqueFd streams[2] = {std::move(p.stdoutPipe()), std::move(p.stderrPipe())};
  std::string* texts[2] = {&out.stdoutText, &out.stderrText};
  char buf[65536];
  while (streams[0] || streams[1] || in) {
    struct pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {ctx.fd(), POLLIN, 0};
    int streamAt[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i]) {
        streamAt[i] = static_cast<int>(n);
        fds[n++] = {streams[i].get(), POLLIN, 0};
      }
    }
    int inAt = -1;
    if (in) {
      inAt = static_cast<int>(n);
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return endWith(Error::fromErrno("poll", "", errno));
    }
    if (ctx.done()) return endWith(ctx.errOrCanceled());
    for (int i = 0; i < 2; ++i) {
      if (streamAt[i] < 0 || fds[streamAt[i]].revents == 0) continue;
      ssize_t r = ::read(streams[i].get(), buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) {
        streams[i].reset();
        continue;
      }
      size_t keep = std::min(static_cast<size_t>(r), outputCap - std::min(outputCap, texts[i]->size()));
      texts[i]->append(buf, keep);
      if (keep < static_cast<size_t>(r)) out.truncated = true;
    }
    if (inAt >= 0 && fds[inAt].revents != 0) {
      ssize_t w = writeNoSigpipe(in.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // The child stopped reading (EPIPE) or took everything: either way its input is done.
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) in.reset();
    }
  }
  auto status = p.wait(ctx);
  if (!status) return endWith(status.error());
  out.status = *status;
  return out;
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tovrel::base
