#include "desktop/src/core/web_engine_env.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tovrel::desktop {

bool disable_dmabuf_renderer_on_nvidia(const std::string& driverFile) {
  struct stat st;
  if (::stat(driverFile.c_str(), &st) != 0 || std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr)
    return false;
  return ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1) == 0;
}

}  // namespace tovrel::desktop
