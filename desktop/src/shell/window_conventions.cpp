/*
 * Binds a fixed table of accelerators to the window and filters the web view's context menu just
 * before it shows. The install function puts the close callback on the heap, ties its lifetime to
 * the window and hands its raw pointer to the closing shortcuts' closures. The menu handler reads
 * the items' stock actions, lets a pure function decide which stay, and removes the rest.
 */
#include "desktop/src/shell/window_conventions.h"

namespace tovrel::desktop {
namespace {

bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    default:
      return false;
  }
}

// The keys taken from the page: the two that close the window, and every form of reload, which
// would throw away what the page holds (unsaved settings) for nothing.
struct Shortcut {
  const char* accelerator;
  bool closes;
};
// Modifiers must match exactly, so F5 with Shift or Control needs its own entry.
constexpr Shortcut kShortcuts[] = {
    {"<Control>q", true},         {"<Control>w", true},   {"F5", false},
    {"<Shift>F5", false},         {"<Control>F5", false}, {"<Control>r", false},
    {"<Control><Shift>r", false}, {"XF86Reload", false},
};

// TRUE reports the key as handled, so it goes no further to the page.
gboolean on_close_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer close) {
  (*static_cast<std::function<void()>*>(close))();
  return TRUE;
}

gboolean on_swallowed_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer) { return TRUE; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<WebKitContextMenuItem*> items;
  std::vector<WebKitContextMenuAction> actions;
  // Collected before any removal, since removing an item changes the list being walked; both
  // vectors share one index.
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    items.push_back(item);
    actions.push_back(webkit_context_menu_item_get_stock_action(item));
  }
  const std::vector<bool> keep = editing_menu_items(actions);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!keep[i]) webkit_context_menu_remove(menu, items[i]);
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: no menu at all
}

}  // namespace

// A separator is held back until another editing item follows, so none leads, trails or doubles.
// For Back, sep, Cut, sep, Reload, sep, Copy, sep, the flags are true at 2, 3 and 6 only.
std::vector<bool> editing_menu_items(std::span<const WebKitContextMenuAction> actions) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<bool> keep(actions.size(), false);
  size_t separator = kNone;  // the first separator after the last kept item
  bool kept = false;
  for (size_t i = 0; i < actions.size(); ++i) {
    // WebKit reports separators as NO_ACTION.
    if (actions[i] == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION) {
      if (kept && separator == kNone) separator = i;
    } else if (is_editing_action(actions[i])) {
      if (separator != kNone) keep[separator] = true;
      separator = kNone;
      keep[i] = true;
      kept = true;
    }
  }
  return keep;
}

void install_window_conventions(GtkWindow* window, WebKitWebView* view, std::function<void()> close) {
  auto* boxed = new std::function<void()>(std::move(close));
  // The window owns the box and deletes it when finalized. Install once per window: setting this
  // key again would delete the box that earlier closures still use.
  g_object_set_data_full(G_OBJECT(window), "tovrel-close", boxed,
                         [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  GtkAccelGroup* group = gtk_accel_group_new();
  for (const Shortcut& s : kShortcuts) {
    guint key = 0;
    GdkModifierType mods = {};
    gtk_accelerator_parse(s.accelerator, &key, &mods);
    GClosure* action = s.closes ? g_cclosure_new(G_CALLBACK(on_close_key), boxed, nullptr)
                                : g_cclosure_new(G_CALLBACK(on_swallowed_key), nullptr, nullptr);
    gtk_accel_group_connect(group, key, mods, GtkAccelFlags(0), action);
  }
  gtk_window_add_accel_group(window, group);
  // The window holds its own reference to the group.
  g_object_unref(group);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace tovrel::desktop
