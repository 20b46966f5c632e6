// The environment changes the app makes before the web engine starts. Call the first two before
// any thread starts.
//  - With NVIDIA's kernel driver loaded, WebKitGTK's DMA-BUF renderer is turned off, unless the
//    variable is already present (with any value, empty included).
//  - The window's own process is kept off the GL drivers: with hardware acceleration off it draws
//    the web process's pictures with cairo, yet GDK probes GLX when it opens the display and
//    WebKit opens an EGL display for its web context, and Mesa's drivers bring LLVM with them
//    (about 20 MB for nothing). So GDK's GL is off while the toolkit starts and EGL finds no
//    vendor in this process; the variables are taken back right after, so the web process (which
//    needs an EGL display) and every program the app starts see the machine's GL as before.
//    Nothing changes when any of the variables is already present.
#pragma once

#include <string>

namespace tovrel::desktop {

inline constexpr const char* kNvidiaDriverFile = "/proc/driver/nvidia/version";

// True when it set WEBKIT_DISABLE_DMABUF_RENDERER=1.
bool disable_dmabuf_renderer_on_nvidia(const std::string& driverFile = kNvidiaDriverFile);

// Sets GDK_GL=disable and points EGL's vendor search (libglvnd's __EGL_VENDOR_LIBRARY_DIRS) at a
// folder with no vendor, when neither they nor __EGL_VENDOR_LIBRARY_FILENAMES are present. True
// when it set them: then start the toolkit, make EGL read its vendors (libglvnd reads them once
// per process, at its first call) and call restore_gl_for_other_processes().
bool keep_gl_out_of_window_process();

// Removes the two variables keep_gl_out_of_window_process() set. Call it right after the toolkit
// starts, before the app or its web context start threads.
void restore_gl_for_other_processes();

}  // namespace tovrel::desktop
