// The web engine as the window runs it, kept light: the page is the app's own small status page,
// and on a provider's computer the graphics card and the memory belong to the model. So the page
// is drawn without GPU compositing, keeps no page cache or resource cache, and its web and network
// processes work to a memory limit. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace tovrel::desktop {

// The memory limit of the web and network processes, in MB, under which WebKit starts releasing
// caches (it never kills a process for it).
inline constexpr unsigned kWebMemoryLimitMB = 96;

// The window's web context (a new reference); call before any other WebKit object is made.
WebKitWebContext* create_web_context();

// The view's settings: no hardware acceleration, no page cache.
void apply_light_settings(WebKitWebView* view);

}  // namespace tovrel::desktop
