// The one environment change the app makes before the web engine starts: with NVIDIA's kernel
// driver loaded, WebKitGTK's DMA-BUF renderer is turned off, unless the variable is already
// present (with any value, empty included). Call before any thread starts.
#pragma once

#include <string>

namespace tovrel::desktop {

inline constexpr const char* kNvidiaDriverFile = "/proc/driver/nvidia/version";

// True when it set WEBKIT_DISABLE_DMABUF_RENDERER=1.
bool disable_dmabuf_renderer_on_nvidia(const std::string& driverFile = kNvidiaDriverFile);

}  // namespace tovrel::desktop
