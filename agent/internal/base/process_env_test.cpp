/*
 * Checks the path lookup against real files in two temporary folders, and the environment helpers
 * against a small list and the live process environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "agent/internal/base/process.h"
#include "agent/internal/base/process_test_support.h"

namespace tovrel::base {
namespace {

using processtest::TempDir;

TEST(ProcessHelpers, LookPath) {
  TempDir a, b;
  a.file("tool", "", 0644);  // not executable: skipped
  mkdir((a.path() + "/dir").c_str(), 0755);
  std::string exe = b.file("tool", "", 0755);
  std::string dirExe = b.file("dir", "", 0755);
  // The two empty entries and the relative one must be passed over before the absolute folders are
  // tried in order.
  const std::string list = "::relative:" + a.path() + ":" + b.path();
  EXPECT_EQ(lookPath("tool", list), exe);
  // The subfolder in the first folder has execute bits too, so only the regular-file test moves
  // the lookup on to the second.
  EXPECT_EQ(lookPath("dir", list), dirExe);
  EXPECT_EQ(lookPath("tool", a.path()), std::nullopt);
  EXPECT_EQ(lookPath("missing", list), std::nullopt);
  EXPECT_EQ(lookPath(exe, ""), exe);  // with a slash: used as is
  EXPECT_EQ(lookPath(a.path() + "/tool", list), std::nullopt);
  EXPECT_EQ(lookPath(a.path() + "/dir", list), std::nullopt);
  EXPECT_EQ(lookPath("", list), std::nullopt);
}

TEST(ProcessHelpers, Environment) {
  // A is repeated, AB shares its first letter and B is empty, which covers last-wins, exact key
  // matching and set-but-empty.
  std::vector<std::string> env{"A=1", "AB=2", "A=3", "B="};
  EXPECT_EQ(envLookup(env, "A"), "3");
  EXPECT_EQ(envLookup(env, "B"), "");
  EXPECT_EQ(envLookup(env, "C"), std::nullopt);
  EXPECT_EQ(envWithout(env, "A"), (std::vector<std::string>{"AB=2", "B="}));
  EXPECT_EQ(envWith(env, "A", "x=y"), (std::vector<std::string>{"A=x=y", "AB=2", "B="}));
  EXPECT_EQ(envWith(env, "C", "4").back(), "C=4");
  setenv("TOVREL_PROCESS_TEST", "v", 1);
  EXPECT_EQ(envLookup(currentEnvironment(), "TOVREL_PROCESS_TEST"), "v");
  EXPECT_EQ(envValue("TOVREL_PROCESS_TEST"), "v");
  unsetenv("TOVREL_PROCESS_TEST");
  EXPECT_EQ(envValue("TOVREL_PROCESS_TEST"), "");
  auto self = selfExecutable();
  ASSERT_TRUE(self);
  // This holds only while the test binary's path contains this name.
  EXPECT_NE(self->find("tovrel_base_tests"), std::string::npos);
}

}  // namespace
}  // namespace tovrel::base
