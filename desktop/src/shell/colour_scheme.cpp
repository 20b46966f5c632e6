/*
 * Copies the desktop's light or dark preference into GTK's settings. One asynchronous read
 * supplies the starting value and a signal subscription the later ones; both end in apply. When
 * the bus or the portal fails, GTK's setting is left as it was.
 */
#include "desktop/src/shell/colour_scheme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "desktop/src/shell/glib_util.h"

namespace tovrel::desktop {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";

// The portal's value: 1 prefers dark, 2 prefers light, 0 no preference.
void apply(GVariant* value) {
  if (value == nullptr) return;
  glib::Variant inner(g_variant_ref(value));
  // The value may arrive wrapped in more than one variant, so all layers are peeled off before the
  // type check. An extra reference is taken first because inner releases what it holds.
  while (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT))
    inner.reset(g_variant_get_variant(inner.get()));
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) return;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               g_variant_get_uint32(inner.get()) == 1, nullptr);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
  glib::Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
  if (!reply) return;
  glib::Variant value(g_variant_get_child_value(reply.get(), 0));
  apply(value.get());
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The "&s" strings point into parameters and must not be freed, while "v" returns a new
  // reference that is released below.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  // The subscription has no argument filter, so changes to unrelated settings arrive here too.
  if (g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0) apply(value);
  if (value != nullptr) g_variant_unref(value);
}

}  // namespace

void follow_colour_scheme() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  // Subscribing before the read leaves no gap in which a change could go unnoticed.
  g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
  g_dbus_connection_call(bus, kPortal, kPath, kSettings, "Read",
                         g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, on_read, nullptr);
}

}  // namespace tovrel::desktop
