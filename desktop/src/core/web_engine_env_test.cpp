/*
 * Runs both environment changes against tables of starting environments and compares what getenv
 * gives afterwards. std::optional keeps an absent variable apart from an empty one, a difference
 * the code under test depends on.
 */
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
  // "0" and the empty string must both survive, since any present value stops the change; the last
  // row has no driver file and must leave the variable absent.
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
    // A std::string can't be built from getenv's null, so absence is turned into nullopt first.
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after);
  }
}

TEST(WebEngineEnvTest, GlKeptOutOfTheWindowProcessOnlyWhenNothingIsSet) {
  struct Case {
    const char* name;
    const char* present;  // a variable already in the environment, or nullptr
    bool kept_out;
  };
  const Case cases[] = {
      {"nothing set", nullptr, true},
      {"GDK's GL chosen", "GDK_GL", false},
      {"EGL vendor folders chosen", "__EGL_VENDOR_LIBRARY_DIRS", false},
      {"EGL vendor files chosen", "__EGL_VENDOR_LIBRARY_FILENAMES", false},
  };
  auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv gdk("GDK_GL", std::nullopt), dirs("__EGL_VENDOR_LIBRARY_DIRS", std::nullopt),
        files("__EGL_VENDOR_LIBRARY_FILENAMES", std::nullopt);
    // Declared after the three objects that clear the variables, so its value is set last and it
    // is destroyed first.
    std::optional<testing::ScopedEnv> chosen;
    if (c.present != nullptr) chosen.emplace(c.present, "");
    ASSERT_EQ(keep_gl_out_of_window_process(), c.kept_out);
    if (c.kept_out) {
      EXPECT_EQ(value("GDK_GL"), "disable");
      EXPECT_EQ(value("__EGL_VENDOR_LIBRARY_DIRS"), "/dev/null");
      restore_gl_for_other_processes();
    }
    // Afterwards (at once when nothing was changed) the environment is as it was.
    for (const char* name : {"GDK_GL", "__EGL_VENDOR_LIBRARY_DIRS", "__EGL_VENDOR_LIBRARY_FILENAMES"}) {
      // The names are compared as text, not as pointers. The chosen variable must keep its empty
      // value while the other two stay absent.
      const bool chosen_here = c.present != nullptr && std::string_view(name) == c.present;
      EXPECT_EQ(value(name), chosen_here ? std::optional<std::string>("") : std::nullopt) << name;
    }
  }
}

}  // namespace
}  // namespace tovrel::desktop
