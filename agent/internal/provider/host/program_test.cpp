/*
 * Runs a real script through programOutput and inspects the environment that the child prints.
 */
#include "agent/internal/provider/host/program.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

TEST(ProgramOutput, HelperProgramsGetTheEnvironmentWithoutTheControlToken) {
  testtree::FixtureTree tree;
  tree.script("bin/show-env", "env");
  ::setenv("TOVREL_PROVIDER_CONTROL_TOKEN", "control-token-of-the-desktop-app", 1);
  ::setenv("TOVREL_TEST_MARKER", "passed-on", 1);
  // The result is kept and the variables are unset before the assertions, because a failed ASSERT
  // leaves the test at once and would leak them into later tests.
  auto out =
      programOutput(base::Context::background(), tree.path("bin"), "show-env", {}, std::chrono::seconds(20));
  ::unsetenv("TOVREL_PROVIDER_CONTROL_TOKEN");
  ::unsetenv("TOVREL_TEST_MARKER");
  ASSERT_TRUE(out);
  // The marker proves that the environment is passed on at all; an empty one would also lack the
  // token.
  EXPECT_NE(out->find("TOVREL_TEST_MARKER=passed-on"), std::string::npos) << *out;
  EXPECT_EQ(out->find("TOVREL_PROVIDER_CONTROL_TOKEN"), std::string::npos) << *out;
}

}  // namespace
}  // namespace tovrel::provider
