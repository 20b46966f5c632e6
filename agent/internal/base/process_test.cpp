#include "agent/internal/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "agent/internal/base/process_test_support.h"

namespace tovrel::base {
namespace {

using namespace std::chrono_literals;
using processtest::TempDir;

// This program run as a child of its own tests, from a copy whose file a test may replace:
// "image" reports the image it runs; "upgraded" waits for a line on its input, then reports its
// installed path and starts its own running image.
const bool kChildMode = [] {
  const char* mode = std::getenv("TOVREL_PROCESS_TEST_CHILD");
  if (mode == nullptr) return false;
  if (std::string_view(mode) == "image") {
    struct stat st {};
    ::stat("/proc/self/exe", &st);
    std::printf("image %llu\n", static_cast<unsigned long long>(st.st_ino));
    std::fflush(stdout);
    std::_Exit(0);
  }
  std::string line;
  std::getline(std::cin, line);
  auto path = selfExecutable();
  std::printf("path %s\n", path ? path->c_str() : path.error().text().c_str());
  ProcessSpec spec;
  spec.path = std::string(kSelfImage);
  spec.env = {"TOVREL_PROCESS_TEST_CHILD=image"};
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 60s);
  auto out = runCommand(ctx, spec);
  std::printf("%s", out ? out->stdoutText.c_str() : ("image failed: " + out.error().text() + "\n").c_str());
  std::fflush(stdout);
  std::_Exit(0);
}();

// A /bin/sh script as the child (test fixture only).
ProcessSpec shell(const std::string& script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  spec.env = std::move(env);
  return spec;
}

RunOutput run(ProcessSpec spec, std::string_view input = {}, size_t cap = 1 << 20) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 60s);
  auto out = runCommand(ctx, std::move(spec), cap, input);
  EXPECT_TRUE(out) << out.error().text();
  return out ? *out : RunOutput{};
}

TEST(ExitStatus, Describe) {
  const std::pair<ExitStatus, const char*> cases[] = {
      {{0, 0}, "exit status 0"},       {{3, 0}, "exit status 3"},
      {{-1, 9}, "signal: killed"},     {{-1, 15}, "signal: terminated"},
      {{-1, 2}, "signal: interrupt"},  {{-1, 11}, "signal: segmentation fault"},
      {{-1, 40}, "signal: signal 40"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status.describe(), text);
}

TEST(Process, ArgvEnvironmentAndFolder) {
  TempDir dir;
  ProcessSpec spec = shell("printf '%s|%s|%s|%s|' \"$0\" \"$1\" \"$FOO\" \"${HOME-unset}\"; pwd",
                           {"FOO=bar baz", "PATH=/usr/bin:/bin"});
  spec.argv.push_back("zero");
  spec.argv.push_back("arg with space");
  spec.dir = dir.path();
  RunOutput out = run(spec);
  EXPECT_EQ(out.stdoutText, "zero|arg with space|bar baz|unset|" + dir.path() + "\n");
  EXPECT_TRUE(out.status.success());

  // A bare name is looked up in this process's PATH.
  ProcessSpec bare;
  bare.path = "sh";
  bare.argv = {"sh", "-c", "exit 3"};
  EXPECT_EQ(run(bare).status.describe(), "exit status 3");
}

TEST(Process, StartFailures) {
  TempDir dir;
  std::string plain = dir.file("plain", "#!/bin/sh\n", 0644);
  struct Case {
    ProcessSpec spec;
    std::string error;
  };
  ProcessSpec missing;
  missing.path = "/nonexistent/prog";
  ProcessSpec notExec;
  notExec.path = plain;
  ProcessSpec notFound;
  notFound.path = "tovrel-no-such-program";
  ProcessSpec badDir = shell("true");
  badDir.dir = dir.path() + "/gone";
  ProcessSpec folder;
  folder.path = dir.path();
  const Case cases[] = {
      {missing, "fork/exec /nonexistent/prog: no such file or directory"},
      {notExec, "fork/exec " + plain + ": permission denied"},
      {folder, "fork/exec " + dir.path() + ": permission denied"},
      {notFound, "exec: \"tovrel-no-such-program\": executable file not found in $PATH"},
      {badDir, "chdir " + dir.path() + "/gone: no such file or directory"},
      {ProcessSpec{}, "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = Process::start(c.spec);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.error);
  }
  EXPECT_TRUE(Process::start(missing).error().isNotExist());
}

TEST(Process, ChildGetsOnlyItsDescriptorsCleanMaskAndDefaultSignals) {
  int leak[2], extra[2];
  ASSERT_EQ(pipe(leak), 0);  // no close-on-exec: only the child setup keeps it from the child
  ASSERT_EQ(pipe(extra), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign {
  }, oldHup{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ign, &oldHup);

  // The parent's fd `extra[1]` becomes the child's fd 7 (a number the parent may use otherwise).
  ASSERT_LT(std::max(leak[1], extra[1]), 64);
  ProcessSpec spec = shell(
      // Only builtins until the last command: the shell holds pipes and blocks every signal while
      // it starts a child, so the descriptors and the mask are read where it runs none.
      "n=0; while [ $n -lt 64 ]; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; n=$((n+1)); done; "
      "echo; echo via7 >&7; "
      "exec grep -E '^(SigBlk|SigIgn):' /proc/self/status");
  spec.extraFds = {{extra[1], 7}};
  RunOutput out = run(spec);

  sigaction(SIGHUP, &oldHup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leak[0]);
  close(leak[1]);
  close(extra[1]);
  char buf[16] = {};
  ASSERT_EQ(read(extra[0], buf, sizeof buf), 5);
  close(extra[0]);
  EXPECT_STREQ(buf, "via7\n");
  EXPECT_EQ(out.stdoutText, "0 1 2 7 \nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Process, StandardErrorSharesTheOutputPipe) {
  ProcessSpec spec = shell("echo one; echo two >&2; echo three");
  spec.stdoutMode = Stdio::kPipe;
  spec.stderrMode = Stdio::kStdout;
  auto p = Process::start(spec);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->stderrPipe());
  std::string text;
  char buf[64];
  for (ssize_t n; (n = read(p->stdoutPipe().get(), buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(text, "one\ntwo\nthree\n");
  auto st = p->wait(Context::background());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_GE(p->exitFd(), 0);

  spec.stdoutMode = Stdio::kStdout;
  EXPECT_FALSE(Process::start(spec));
}

TEST(Process, WaitSignalAndGroup) {
  ProcessSpec spec = shell("read line < /proc/$$/stat; echo \"$line\"; exec sleep 100");
  spec.stdoutMode = Stdio::kPipe;
  spec.newProcessGroup = true;
  auto p = Process::start(spec);
  ASSERT_TRUE(p) << p.error().text();
  std::string stat;
  char buf[512];
  while (stat.find('\n') == std::string::npos) {
    ssize_t n = read(p->stdoutPipe().get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    stat.append(buf, static_cast<size_t>(n));
  }
  // Field 5 of /proc/<pid>/stat is the process group.
  std::string afterName = stat.substr(stat.rfind(')') + 2);
  int ppid = 0, pgrp = 0;
  char state = 0;
  ASSERT_EQ(sscanf(afterName.c_str(), "%c %d %d", &state, &ppid, &pgrp), 3);
  EXPECT_EQ(pgrp, p->pid());
  EXPECT_EQ(ppid, getpid());

  EXPECT_FALSE(p->tryWait());
  EXPECT_FALSE(p->exited());
  // An ended context stops the wait and leaves the child running.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  auto r = p->wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isDeadlineExceeded());
  EXPECT_EQ(kill(p->pid(), 0), 0);

  std::thread killer([&] {
    std::this_thread::sleep_for(20ms);
    p->signal(SIGTERM);
  });
  auto st = p->wait(Context::background());
  killer.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->describe(), "signal: terminated");
  EXPECT_TRUE(p->exited());
  p->kill();  // after reaping: nothing happens
  EXPECT_EQ(p->tryWait()->signal, SIGTERM);
}

// Whether the process runs (a zombie waiting to be reaped by whoever took it over does not).
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(Process, KillWithParentOutlivesTheStartingThreadButNotTheProcess) {
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The parent: starts the child from a thread that ends at once, then waits to be killed.
    pid_t child = -1;
    std::thread([&] {
      ProcessSpec spec;
      spec.path = "/bin/sleep";
      spec.argv = {"sleep", "60"};
      spec.killWithParent = true;
      auto p = Process::start(spec);
      if (p) child = p->pid();
    }).join();
    (void)!::write(pids[1], &child, sizeof child);
    for (;;) ::pause();
  }
  ::close(pids[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(pids[0]);
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(runs(child)) << "the end of the starting thread killed the child";

  ::kill(parent, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (runs(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(runs(child)) << "the child outlived its parent";
  if (runs(child)) ::kill(child, SIGKILL);
}

TEST(RunCommand, StreamsInputAndCaps) {
  // Input larger than a pipe buffer while the child writes just as much back on both streams.
  std::string input(1 << 20, 'i');
  RunOutput both = run(shell("tee /dev/stderr"), input);
  EXPECT_EQ(both.stdoutText, input);
  EXPECT_EQ(both.stderrText, input);
  EXPECT_FALSE(both.truncated);

  RunOutput capped = run(shell("head -c 300000 /dev/zero; echo err >&2; exit 4"), {}, 1000);
  EXPECT_EQ(capped.stdoutText, std::string(1000, '\0'));
  EXPECT_EQ(capped.stderrText, "err\n");
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.status.code, 4);

  // A child that does not read its input ends normally.
  RunOutput ignoring = run(shell("exec 0<&-; echo done"), std::string(1 << 20, 'x'));
  EXPECT_EQ(ignoring.stdoutText, "done\n");
}

TEST(RunCommand, ContextEndKillsTheGroup) {
  TempDir dir;
  std::string pidFile = dir.path() + "/pid";
  // The grandchild holds stdout open and must die with the group, not just the shell.
  ProcessSpec spec = shell("sleep 100 & echo $! > " + pidFile + "; wait");
  spec.newProcessGroup = true;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  pid_t grandchild = 0;
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 3000 && grandchild <= 0; ++i) {
      std::this_thread::sleep_for(10ms);
      std::ifstream(pidFile) >> grandchild;
    }
    cancel();
  });
  auto out = runCommand(ctx, spec);
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().isCanceled()) << out.error().text();
  ASSERT_GT(grandchild, 0);
  // Killed grandchildren are reaped by whoever adopted them; allow that generous time.
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

// A package upgrade renames a new file over the executable of a running program. The program
// still starts its own image again, and names the installed path without the kernel's mark.
TEST(ProcessHelpers, TheRunningImageAndTheInstalledPathAfterAnUpgrade) {
  const std::string original = selfExecutable().value();
  struct Case {
    const char* name;
    std::string file;
    bool replaced;
  };
  const Case cases[] = {
      {"replaced", "prog", true},
      {"really named so", "prog (deleted)", false},
      {"named so and replaced", "prog (deleted)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string installed = dir.path() + "/" + c.file;
    std::filesystem::copy_file(original, installed);
    struct stat st {};
    ASSERT_EQ(::stat(installed.c_str(), &st), 0);
    ::chmod(installed.c_str(), 0755);

    ProcessSpec spec;
    spec.path = installed;
    spec.env = {"TOVREL_PROCESS_TEST_CHILD=upgraded"};
    spec.stdinMode = Stdio::kPipe;
    spec.stdoutMode = Stdio::kPipe;
    auto p = Process::start(spec);
    ASSERT_TRUE(p) << p.error().text();
    if (c.replaced) {
      const std::string next = dir.file("next", "#!/bin/sh\nexit 3\n", 0755);
      ASSERT_EQ(::rename(next.c_str(), installed.c_str()), 0);
    }
    ASSERT_EQ(::write(p->stdinPipe().get(), "go\n", 3), 3);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p->stdoutPipe().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    auto status = p->wait(Context::background());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->describe();
    EXPECT_EQ(out, "path " + installed + "\nimage " + std::to_string(st.st_ino) + "\n");
  }
}

}  // namespace
}  // namespace tovrel::base
