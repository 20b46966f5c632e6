/*
 * Exercises runGuarded, catchAsError and ScopeGuard with bodies that return, throw standard
 * exceptions or throw an int. Log output goes through a pipe and is read back as text, while
 * catchAsError is checked by the value or error text it returns. Each logging case gets a pipe of
 * its own, so one case's line cannot show up in another.
 */
#include "agent/internal/base/task_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "agent/internal/base/scope_guard.h"

namespace tovrel::base {
namespace {

// What a logger on a pipe wrote.
class LoggedLines {
 public:
  LoggedLines() {
    EXPECT_EQ(::pipe(fds_), 0);
    logger_ = Logger::create(fds_[1]);
  }
  ~LoggedLines() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  const std::shared_ptr<Logger>& logger() const { return logger_; }
  // Call it after the last log call: closing the write end is what lets the loop below meet end of
  // file instead of blocking.
  std::string read() {
    ::close(fds_[1]);
    // Keeps the destructor from closing the same number again, which by then could belong to
    // another descriptor.
    fds_[1] = -1;
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;)
      all.append(buffer, static_cast<size_t>(n));
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
  std::shared_ptr<Logger> logger_;
};

TEST(RunGuarded, AnEscapedExceptionIsOneErrorLine) {
  struct Case {
    const char* name;
    std::string task;
    std::function<void()> body;
    bool returned;
    std::string line;  // "" when nothing is logged
  };
  const Case cases[] = {
      {"returns", "", [] {}, true, ""},
      {"std exception", "", [] { throw std::runtime_error("broken"); }, false,
       R"("level":"ERROR","msg":"loop failed","error":"broken"})"},
      {"named task", "sharing start", [] { throw std::logic_error("bad state"); }, false,
       R"("level":"ERROR","msg":"loop failed","task":"sharing start","error":"bad state"})"},
      {"not an exception class", "", [] { throw 7; }, false,
       R"("level":"ERROR","msg":"loop failed","error":"unknown exception"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedLines lines;
    EXPECT_EQ(runGuarded(lines.logger(), "loop failed", c.task, c.body), c.returned);
    const std::string logged = lines.read();
    if (c.line.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
      // Searched for as a part of the line, because the line also carries a time that differs from
      // run to run.
      EXPECT_NE(logged.find(c.line), std::string::npos) << logged;
    }
  }
}

// What the body returned passes through; an escaped exception becomes the error "<doing>: <text>",
// or "<doing>" alone when it is no std::exception.
TEST(CatchAsError, ReturnsTheResultOrTheEscapedException) {
  EXPECT_TRUE(catchAsError("run", [] {}));
  EXPECT_EQ(catchAsError("run", [] { return 7; }).value(), 7);
  EXPECT_EQ(catchAsError("run", []() -> Result<int> { return 8; }).value(), 8);
  // An error the body returns keeps its own text; only an escaped exception gets the "run" prefix.
  EXPECT_EQ(catchAsError("run", []() -> Status { return fail("its own"); }).error().text(), "its own");
  EXPECT_EQ(catchAsError("run", []() -> Status { throw std::runtime_error("broke"); }).error().text(),
            "run: broke");
  EXPECT_EQ(catchAsError("run", []() -> Result<int> { throw 3; }).error().text(), "run");
  EXPECT_EQ(catchAsError("run", [] { throw std::logic_error("void body"); }).error().text(),
            "run: void body");
}

TEST(ScopeGuard, RunsOnEveryWayOut) {
  int runs = 0;
  {
    const ScopeGuard guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  // Unwinding destroys the guard before the catch in runGuarded takes over, so the count is
  // already 2 when false comes back.
  EXPECT_FALSE(runGuarded(Logger::discard(), "", "", [&] {
    const ScopeGuard guard([&] { ++runs; });
    throw std::runtime_error("out");
  }));
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace tovrel::base
