// For tests only: the agent executable started as a real process, the way the desktop app starts
// it (an owner pipe on standard input, its own environment), with the parent ends of its output
// pipes, and the processes it started as seen in /proc. One test thread owns each object; the
// destructor kills and reaps the agent when the test did not wait for its end.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

extern char** environ;

namespace tovrel::cmd::testagent {

inline const std::string kAgent = TOVREL_BIN_DIR "/tovrel-agent";
inline constexpr auto kPatience = std::chrono::seconds(30);

inline std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The processes whose parent is `pid` right now (from /proc/<n>/stat).
inline std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = base::readFileBounded("/proc/" + name + "/stat", 4096);
    if (!stat) continue;
    const size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    // After ") ": the state, then the parent's pid.
    const auto fields = base::split(stat->substr(close + 2), " ");
    if (fields.size() > 1 && std::atol(fields[1].c_str()) == pid) found.push_back(std::atoi(name.c_str()));
  }
  return found;
}

// Whether the process exists (a zombie counts until it is reaped).
inline bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A started agent: its pid and the parent ends of its output pipes.
class AgentProcess {
 public:
  struct Options {
    std::string executable = kAgent;
    std::vector<std::string> argv;                          // after argv[0]; may start with a wrapper
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
    int stdinFd = -1;                                       // -1: a pipe kept by the test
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
    if (args.empty() || args[0] != "/bin/sh") args.insert(args.begin(), options.executable);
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
    stopCollecting();
    closeStdin();
    closeStdout();
    if (stderr_ >= 0) ::close(stderr_);
  }

  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }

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
  std::optional<std::string> readLine(std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd fd = {stdout_, POLLIN, 0};
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // From now on a task of its own reads standard output into a buffer, so that a talkative agent
  // never blocks on a full pipe; output() shows everything read, readLine is no longer used.
  void collectOutput() {
    collected_ = pending_;
    pending_.clear();
    collector_ = std::thread([this] {
      char buf[4096];
      while (!stopCollector_.load()) {
        pollfd fd = {stdout_, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        const ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(collectedMu_);
        collected_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  std::string output() {
    std::lock_guard lock(collectedMu_);
    return collected_;
  }

  // The exit code (-signal when a signal ended it), or nullopt when it did not end in time.
  std::optional<int> waitExit(std::chrono::milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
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
  void stopCollecting() {
    stopCollector_.store(true);
    if (collector_.joinable()) collector_.join();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdinWrite_ = -1, stdout_ = -1, stderr_ = -1;
  std::string pending_;
  std::thread collector_;
  std::atomic<bool> stopCollector_{false};
  std::mutex collectedMu_;
  std::string collected_;  // guarded by collectedMu_
};

}  // namespace tovrel::cmd::testagent
