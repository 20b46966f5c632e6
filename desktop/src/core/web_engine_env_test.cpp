#include "desktop/src/core/web_engine_env.h"

#include <gtest/gtest.h>

#include "desktop/src/core/test_support.h"

namespace tovrel::desktop {
namespace {

TEST(WebEngineEnvTest, OnlyWithTheDriverAndOnlyWhenAbsent) {
  testing::TempDir dir;
  { std::ofstream(dir.file("version")) << "NVRM version: 550\n"; }
  struct Case {
    const char* name;
    std::string driver;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"driver loaded", dir.file("version"), std::nullopt, "1"},
      {"already set", dir.file("version"), "0", "0"},
      {"already set empty", dir.file("version"), "", ""},
      {"no driver", dir.file("missing"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env("WEBKIT_DISABLE_DMABUF_RENDERER", c.before);
    disable_dmabuf_renderer_on_nvidia(c.driver);
    const char* now = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after);
  }
}

}  // namespace
}  // namespace tovrel::desktop
