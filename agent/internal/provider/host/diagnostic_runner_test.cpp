// The diagnostic runner with real programs and small scripts: lookup and fallback folders, the
// shared capped capture, environment and standard input, failures and time limits, a child that
// keeps the pipe; then the report text and the line cuts and filters.
#include "agent/internal/provider/host/diagnostic_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using testtree::FixtureTree;

// PATH starts with the fixture's bin folder for the test's duration.
class DiagnosticRunnerTest : public ::testing::Test {
 protected:
  // Puts the fixture's bin folder ahead of the system folders, so a script written there hides an
  // installed program of the same name, while the tools the scripts use (head, tr, grep, sleep)
  // are still found.
  void SetUp() override {
    const char* old = std::getenv("PATH");
    // An unset PATH is remembered as "", because TearDown hands this string straight to setenv,
    // which needs a valid C string.
    oldPath_ = old != nullptr ? old : "";
    ::setenv("PATH", (tree_.mkdir("bin") + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }

  // Runs one program under a timeout of its own. The default of 30 s lies well above the runner's
  // own 6 s, so a test that passes no limit sees only the runner's limit; a shorter value, such as
  // 300ms, makes the caller's context end first.
  DiagnosticResult run(const std::string& name, const std::vector<std::string>& args = {},
                       std::chrono::milliseconds limit = 30s) {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), limit);
    DiagnosticResult r = runDiagnosticCommand(ctx, name, args);
    cancel();
    return r;
  }

  // Holds the scripts and marker files of one test.
  FixtureTree tree_;
  std::string oldPath_;
};

// Both streams must land in one buffer in the order written: a separate capture of standard error
// could not place "err" between "out" and "out2".
TEST_F(DiagnosticRunnerTest, CapturesBothStreamsInOneCappedBuffer) {
  tree_.script("bin/both", "echo out; echo err >&2; echo out2");
  // The first argument is the exact number of bytes to print, so one script serves both sides of
  // the cap.
  tree_.script("bin/bytes", "head -c \"$1\" /dev/zero | tr '\\0' x");
  // Writes 1 MiB, sixteen times what is kept, and then leaves a marker file as its last step.
  tree_.script("bin/much", "head -c 1048576 /dev/zero; echo done > \"$1\"");

  EXPECT_EQ(run("both").output, "out\nerr\nout2\n");
  const struct {
    const char* count;
    std::string want;
  } cases[] = {
      {"65536", std::string(65536, 'x')},
      {"65537", std::string(65536, 'x') + "\n[Output shortened.]"},
  };
  // 65536 bytes fill the capture exactly and carry no mark; one byte more is dropped and adds the
  // mark. Neither case is an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    DiagnosticResult r = run("bytes", {c.count});
    EXPECT_EQ(r.output, c.want);
    EXPECT_FALSE(r.err);
  }
  // A program that writes far more than is kept still runs to its end.
  DiagnosticResult r = run("much", {tree_.path("marker")});
  // The message is streamed only when the expectation fails, that is when err is set, so the
  // dereference never meets an empty optional.
  EXPECT_FALSE(r.err) << r.err->text();
  // The kept 65536 bytes, one line feed and the 19 characters of the mark: 65556 in all.
  EXPECT_EQ(r.output.size(), 65536 + 1 + kOutputShortenedMark.size());
  EXPECT_EQ(tree_.read("marker"), "done\n");
}

// A blank engine thread count is left out as for every engine run: the report runs the engine.
TEST_F(DiagnosticRunnerTest, RunsInTheCLocaleWithNullInput) {
  // Prints the first argument and the two locale variables, then those of the three variables that
  // really are in the environment, and then copies standard input. The final cat ends at once on
  // /dev/null and adds nothing; on an open terminal or pipe it would wait until the time limit.
  tree_.script("bin/show",
               "echo \"$1|$LANG|$LC_ALL\"; env | grep -E '^(LANG|LC_ALL|LLAMA_ARG_THREADS)=' | tr '\\n' ' '; "
               "echo; cat");
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::setenv("LLAMA_ARG_THREADS", " ", 1);
  // The argument contains a space and must arrive as one word, which shows that no shell splits
  // it.
  DiagnosticResult r = run("show", {"a b"});
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
  ::unsetenv("LLAMA_ARG_THREADS");
  EXPECT_FALSE(r.err);
  // tr turns each line feed of the env listing into a space, hence the space before the last line
  // feed. LLAMA_ARG_THREADS was set to a blank above and must not appear here.
  EXPECT_EQ(r.output, "a b|C|C\nLANG=C LC_ALL=C \n");
  EXPECT_EQ(r.command, "show");
}

TEST_F(DiagnosticRunnerTest, LookupFallbackAndFailures) {
  // PATH holds only the fixture folder: a bare name is still found in the fixed folders.
  ::setenv("PATH", tree_.path("bin").c_str(), 1);
  // With only the fixture folder on PATH, uname can come only from the fixed folders tried after
  // PATH.
  DiagnosticResult uname = run("uname", {"-s"});
  ::setenv("PATH", (tree_.path("bin") + ":/usr/bin:/bin").c_str(), 1);
  EXPECT_FALSE(uname.err);
  EXPECT_EQ(uname.output, "Linux\n");

  tree_.script("bin/fails", "echo broke; exit 3");
  // Mode 0644 makes the file exist without being executable, which gives a different error from a
  // missing file.
  tree_.write("bin/plain", "not a program", 0644);
  // The first three programs never start, so their output is the not-found text and the lookup's
  // reason follows in the report. The last one runs, and its output is kept beside the exit
  // status.
  const struct {
    const char* name;
    std::string program;
    std::string output;
    std::string report;
  } cases[] = {
      {"missing everywhere", "tovrel-no-such-tool", std::string(kCommandNotFoundText),
       "This check is unavailable: the command was not found.\n(tovrel-no-such-tool: exec: "
       "\"tovrel-no-such-tool\": executable file not found in $PATH)"},
      // A full path gets no second try in the fixed folders, though /usr/bin/uname exists.
      {"missing full path", "/nonexistent/uname", std::string(kCommandNotFoundText),
       "This check is unavailable: the command was not found.\n(/nonexistent/uname: exec: "
       "\"/nonexistent/uname\": "
       "stat /nonexistent/uname: no such file or directory)"},
      {"not executable", tree_.path("bin/plain"), std::string(kCommandNotFoundText),
       "This check is unavailable: the command was not found.\n(" + tree_.path("bin/plain") + ": exec: \"" +
           tree_.path("bin/plain") + "\": not an executable file)"},
      {"exit status", "fails", "broke\n", "broke\n(fails: exit status 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticResult r = run(c.program);
    // The command stays the name as given, even when the lookup resolved it to a path.
    EXPECT_EQ(r.command, c.program);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.report(), c.report);
  }
}

// The script exists and would leave a file behind, so the missing file shows that the context is
// looked at before the program is started. With no output, the report is the error line alone.
TEST_F(DiagnosticRunnerTest, AnEndedContextStartsNothing) {
  tree_.script("bin/touch-it", "echo ran > \"$1\"");
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  cancel();
  DiagnosticResult r = runDiagnosticCommand(ctx, "touch-it", {tree_.path("ran")});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "context canceled");
  EXPECT_EQ(r.report(), "(touch-it: context canceled)");
  EXPECT_FALSE(std::filesystem::exists(tree_.path("ran")));
}

// The script leaves one sleep in the background and waits for another. Both hold the output pipe,
// so killing the shell alone would leave two processes running for 30 s.
TEST_F(DiagnosticRunnerTest, TimeLimitKillsTheProgramAndItsChildren) {
  // The caller's shorter time: the group is killed and the context's error wins over the kill.
  tree_.script("bin/slow", "echo started; sleep 30 & sleep 30");
  const auto began = std::chrono::steady_clock::now();
  DiagnosticResult r = run("slow", {}, 300ms);
  // Allows for the 300ms limit and the 500ms pipe grace with room to spare, yet lies far below the
  // 30 s of the sleeps.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.report(), "started\n(slow: context deadline exceeded)");

  // The runner's own six seconds.
  const auto began6 = std::chrono::steady_clock::now();
  // Sleeps longer than the runner's 6 s but under the helper's 30 s, so only the runner's own
  // limit can end it.
  DiagnosticResult sleep = run("sleep", {"10"});
  const auto took = std::chrono::steady_clock::now() - began6;
  EXPECT_GE(took, 6s);
  // The upper bound leaves 1.5 s after the limit for the kill and the pipe grace.
  EXPECT_LT(took, 7500ms);
  ASSERT_TRUE(sleep.err);
  EXPECT_EQ(sleep.err->text(), "context deadline exceeded");
}

// The shell exits right after its echo while the background sleep keeps the pipe open for 5 s. The
// run must return after the grace period with what was printed, and count as a success because the
// program itself ended normally.
TEST_F(DiagnosticRunnerTest, AChildHoldingThePipeDoesNotHoldTheRun) {
  tree_.script("bin/leaves", "sleep 5 & echo parent done");
  const auto began = std::chrono::steady_clock::now();
  DiagnosticResult r = run("leaves");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "parent done\n");
}

// Whitespace is trimmed before the emptiness check, so a blank output reads "No output."; with an
// error present, the error line stands alone instead.
TEST(DiagnosticText, ReportOfResults) {
  const struct {
    DiagnosticResult result;
    std::string want;
  } cases[] = {
      {{"x", "", std::nullopt}, "No output."},
      {{"x", " \n\t", std::nullopt}, "No output."},
      {{"x", "  kept  \n", std::nullopt}, "kept"},
      {{"lspci", "", base::Error("exit status 1")}, "(lspci: exit status 1)"},
      {{"lspci", "said\n\n", base::Error("exit status 1")}, "said\n(lspci: exit status 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.result.report(), c.want);
  }
}

TEST(DiagnosticText, FirstAndLastLines) {
  // Five lines are asked for and two exist: the trailing line feeds go first and do not count as
  // empty lines.
  EXPECT_EQ(firstLines("one\ntwo\n\n\n", 5), "one\ntwo");
  EXPECT_EQ(firstLines("one\ntwo\nthree", 2), "one\ntwo");
  EXPECT_EQ(firstLines("", 3), "");
  // Only line feeds are trimmed at the end; the spaces around b belong to the line and stay.
  EXPECT_EQ(lastLines(" a \n b \n", 1), " b ");
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  const std::string tail = lastLines(hundred, 60);
  // The last 60 of 100 lines are 41 to 100, and the result ends without a line feed.
  EXPECT_EQ(tail.substr(0, 8), "line 41\n");
  EXPECT_EQ(tail.substr(tail.size() - 8), "line 100");
}

TEST(DiagnosticText, MatchingLinesKeepWarningsErrorsAndTheMark) {
  const std::string text =
      "nvidia 123 0\n"
      "WARNING: something odd\n"
      "snd 1 0\n"
      "tool: error: bad\n"
      "open: Permission denied\n"
      "x: Operation not permitted\n"
      "ldconfig: cache stale\n"
      "ends in xe\n"
      "xe 5 0\n"
      "[Output shortened.]";
  // The word "xe " includes its space, so "xe 5 0" matches and "ends in xe" does not. The ldconfig
  // line stays although it contains neither word; "snd 1 0" is dropped.
  EXPECT_EQ(matchingDiagnosticLines(text, {"nvidia", "xe "}),
            "nvidia 123 0\nWARNING: something odd\ntool: error: bad\nopen: Permission denied\n"
            "x: Operation not permitted\nldconfig: cache stale\nxe 5 0\n[Output shortened.]");
  EXPECT_EQ(matchingDiagnosticLines("a\nb", {"z"}), "");
}

TEST(DiagnosticText, ReadSmallFileReadsOnceAndBounded) {
  FixtureTree tree;
  EXPECT_EQ(readSmallFile(tree.path("missing")), "");
  tree.write("small", "PRETTY_NAME=\"X\"\n");
  EXPECT_EQ(readSmallFile(tree.path("small")), "PRETTY_NAME=\"X\"\n");
  tree.write("big", std::string(kSmallFileLimit + 10, 'b'));
  // The file is ten bytes over the limit; the excess is cut without any mark.
  EXPECT_EQ(readSmallFile(tree.path("big")).size(), kSmallFileLimit);
}

}  // namespace
}  // namespace tovrel::provider
