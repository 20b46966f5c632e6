/*
 * Edits the process environment through setenv and unsetenv; a variable's presence, not its value,
 * decides whether it may be touched.
 */
#include "desktop/src/core/web_engine_env.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tovrel::desktop {
namespace {

constexpr const char* kGdkGl = "GDK_GL";
constexpr const char* kEglVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";

}  // namespace

bool disable_dmabuf_renderer_on_nvidia(const std::string& driverFile) {
  struct stat st;
  if (::stat(driverFile.c_str(), &st) != 0 || std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr)
    return false;
  return ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1) == 0;
}

bool keep_gl_out_of_window_process() {
  // All three are checked before the first write, so a refusal changes nothing.
  for (const char* name : {kGdkGl, kEglVendorDirs, kEglVendorFiles}) {
    if (std::getenv(name) != nullptr) return false;
  }
  // /dev/null is no folder, so libglvnd lists no vendor in it.
  if (::setenv(kGdkGl, "disable", 1) != 0 || ::setenv(kEglVendorDirs, "/dev/null", 1) != 0) {
    // Both variables were absent above, so unsetting them is a full undo even if only the first
    // was written.
    restore_gl_for_other_processes();
    return false;
  }
  return true;
}

void restore_gl_for_other_processes() {
  ::unsetenv(kGdkGl);
  ::unsetenv(kEglVendorDirs);
}

}  // namespace tovrel::desktop
