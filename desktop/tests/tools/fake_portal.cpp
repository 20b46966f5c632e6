// Test tool: a stand-in for the desktop's settings portal on the session bus. It answers the
// colour-scheme setting with FIRST and, after SECONDS, announces a change to THEN, as a desktop
// does when the person switches between light and dark.
//   desktop-fake-portal FIRST THEN SECONDS     (1 prefers dark, 2 prefers light)
// It prints "owns org.freedesktop.portal.Desktop" once the bus gave it the portal's name. When
// another process holds the name (a real portal that the bus started), or it loses the name, it
// says so on standard error and exits with status 1: the app would not be talking to it.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

guint32 current = 0;
GDBusConnection* bus = nullptr;

constexpr const char* kName = "org.freedesktop.portal.Desktop";

constexpr const char* kXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
              GDBusMethodInvocation* invocation, gpointer) {
  GVariant* value = g_variant_new_uint32(current);
  // Read wraps the value in one more variant than ReadOne.
  if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

const GDBusInterfaceVTable kVTable = {onMethod, nullptr, nullptr, {}};

void onAcquired(GDBusConnection*, const gchar* name, gpointer) {
  std::printf("owns %s\n", name);
  std::fflush(stdout);
}

void onLost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "desktop-fake-portal: %s is not ours: another process on this session bus holds it\n",
               name);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  current = static_cast<guint32>(std::atoi(argv[1]));
  static guint32 then = static_cast<guint32>(std::atoi(argv[2]));
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 1;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &kVTable,
                                    nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(bus, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, onAcquired, onLost, nullptr,
                               nullptr);
  g_timeout_add_seconds(
      static_cast<guint>(std::atoi(argv[3])),
      [](gpointer) -> gboolean {
        current = then;
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop",
                                      "org.freedesktop.portal.Settings", "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                    g_variant_new_uint32(current)),
                                      nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
