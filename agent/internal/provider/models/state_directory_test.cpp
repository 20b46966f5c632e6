/*
 * Runs the folder choice on made-up environments, so the outcome does not depend on the variables
 * of the computer running the tests. One test covers the order of preference and the joining of
 * paths, the other the failure text.
 */
#include "agent/internal/provider/models/state_directory.h"

#include <gtest/gtest.h>

#include <map>

namespace tovrel::provider {
namespace {

// The returned function owns its map, so it may outlive the argument. A missing name gives "", the
// same as a variable set to nothing.
std::function<std::string(std::string_view)> envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// A trailing slash in either variable must not double: "/x/state/" and "/x/state" give the same
// folder.
TEST(StateDirectoryTest, Choices) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {"state home wins over home",
       {{"XDG_STATE_HOME", "/x/state"}, {"HOME", "/home/a"}},
       "/x/state/tovrel-provider"},
      {"state home without home", {{"XDG_STATE_HOME", "/x/state/"}}, "/x/state/tovrel-provider"},
      {"empty state home",
       {{"XDG_STATE_HOME", ""}, {"HOME", "/home/a"}},
       "/home/a/.local/state/tovrel-provider"},
      {"home only", {{"HOME", "/home/a/"}}, "/home/a/.local/state/tovrel-provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = DefaultStateDirectory(envOf(c.env));
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, c.want);
  }
}

TEST(StateDirectoryTest, FailsWithoutStateHomeOrHome) {
  auto dir = DefaultStateDirectory(envOf({{"XDG_STATE_HOME", ""}}));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "resolve user home directory: $HOME is not defined");
}

}  // namespace
}  // namespace tovrel::provider
