// Follows the desktop's colour-scheme setting through the settings portal, live: a dark preference
// makes GTK (and so the page's prefers-color-scheme) dark. Without a portal the page stays light.
// Main thread only.
#pragma once

namespace tovrel::desktop {

// Reads the setting once, asynchronously, and follows its changes for the process's life.
void follow_colour_scheme();

}  // namespace tovrel::desktop
