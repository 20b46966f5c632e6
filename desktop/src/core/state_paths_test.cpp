/*
 * Checks the order of precedence among the four variables, and that their values are used
 * unaltered, by setting or removing each one for a case and comparing both resolved paths.
 */
#include "desktop/src/core/state_paths.h"

#include <gtest/gtest.h>

#include "desktop/src/core/test_support.h"

namespace tovrel::desktop {
namespace {

using testing::ScopedEnv;
using Opt = std::optional<std::string>;

TEST(StatePathsTest, FromTheEnvironmentAsItIs) {
  struct Case {
    const char* name;
    Opt stateDir, socket, home, runtime;
    std::string wantStateDir, wantSocket;
  };
  // In " /s " the last character is a space, so a slash is still added before agent.sock. An empty
  // state directory gives the relative path "agent.sock".
  const Case cases[] = {
      {"explicit", "/s", "/run/x.sock", "/home/a", "/run/user/1", "/s", "/run/x.sock"},
      {"empty values count as set", "", "", "/home/a", "/run/user/1", "", ""},
      {"not trimmed", " /s ", Opt(), "/home/a", Opt(), " /s ", " /s /agent.sock"},
      {"home and runtime", Opt(), Opt(), "/home/a", "/run/user/1", "/home/a/.local/state/tovrel-provider",
       "/run/user/1/tovrel/agent.sock"},
      {"home with slash, no runtime", Opt(), Opt(), "/home/a/", Opt(), "/home/a/.local/state/tovrel-provider",
       "/home/a/.local/state/tovrel-provider/agent.sock"},
      {"empty state dir, no runtime", "", Opt(), Opt(), Opt(), "", "agent.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All four are set or removed in each pass, so the environment of the test run cannot
    // influence a case.
    ScopedEnv a("TOVREL_PROVIDER_STATE_DIR", c.stateDir), b("TOVREL_PROVIDER_SOCKET", c.socket),
        h("HOME", c.home), r("XDG_RUNTIME_DIR", c.runtime);
    EXPECT_EQ(resolve_state_dir().value(), c.wantStateDir);
    EXPECT_EQ(resolve_socket_path().value(), c.wantSocket);
  }
}

TEST(StatePathsTest, NoHomeFolder) {
  // The socket path needs the home folder only once its own variable and XDG_RUNTIME_DIR are
  // absent too.
  ScopedEnv a("TOVREL_PROVIDER_STATE_DIR", Opt()), b("TOVREL_PROVIDER_SOCKET", Opt()), h("HOME", Opt()),
      r("XDG_RUNTIME_DIR", Opt());
  EXPECT_EQ(resolve_state_dir().error().text(), "the home folder of this user is not known");
  EXPECT_EQ(resolve_socket_path().error().text(), "the home folder of this user is not known");
}

}  // namespace
}  // namespace tovrel::desktop
