// The window's keyboard and menu conventions, as in other GNOME apps: Ctrl+Q and Ctrl+W close the
// window the way its close button does, the reload keys (F5, Ctrl+R and their variants) do
// nothing, and the web view's context menu offers only the editing items (Cut, Copy, Paste,
// Delete, Select All), never Back, Forward, Stop or Reload. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <span>
#include <vector>

namespace tovrel::desktop {

// Which of a context menu's items stay, one flag per item: the editing actions, and separators
// only where they part two kept items.
std::vector<bool> editing_menu_items(std::span<const WebKitContextMenuAction> actions);

// Installs the shortcuts on the window and the menu filter on the view; close runs on Ctrl+Q and
// Ctrl+W, on the main thread.
void install_window_conventions(GtkWindow* window, WebKitWebView* view, std::function<void()> close);

}  // namespace tovrel::desktop
