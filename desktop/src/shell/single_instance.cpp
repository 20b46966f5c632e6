/*
 * Uses ownership of a session bus name to decide which process is the first. start exports an
 * object, then requests the name: the winner keeps the object and is called through it by later
 * starts, while a loser withdraws its own object, calls the winner's and reports kSecond. Without
 * a usable bus the answer is kNoBus, and no instance is detected. release gives the name up again.
 */
#include "desktop/src/shell/single_instance.h"

#include <unistd.h>

#include "agent/internal/base/text.h"
#include "desktop/src/shell/glib_util.h"

namespace tovrel::desktop {
namespace {

constexpr const char* kInterface = "org.SingleInstance.DBus";
constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'><method name='ExecuteCallback'>"
    "<arg name='argv' type='as' direction='in'/><arg name='cwd' type='s' direction='in'/>"
    "</method></interface></node>";
// With this flag the bus refuses a taken name at once instead of queueing the caller to inherit it
// later.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
  // The arguments and folder sent by the second start are not read; the call itself is the
  // message. The reply goes out after the callback has returned, so the caller waits for it.
  if (g_strcmp0(method, "ExecuteCallback") == 0) {
    (*static_cast<std::function<void()>*>(data))();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_method, nullptr, nullptr, {}};

// The working folder as text, empty when unknown or not valid UTF-8.
std::string working_folder() {
  // D-Bus strings must be valid UTF-8, so a folder name in another encoding cannot be sent.
  glib::String cwd(g_get_current_dir());
  if (!cwd || !g_utf8_validate(cwd.get(), -1, nullptr)) return "";
  return cwd.get();
}

}  // namespace

std::string SingleInstance::object_path(const std::string& identifier) {
  std::string path = "/" + bus_name(identifier);
  // Starts at 1 to leave the leading slash alone. "com.my-app.x" becomes
  // "/com/my_app/x/SingleInstance".
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '.') path[i] = '/';
    if (path[i] == '-') path[i] = '_';
  }
  return path;
}

SingleInstance::Role SingleInstance::start(const std::string& identifier, int argc, char** argv,
                                           std::function<void()> on_second_start) {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) {
    g_clear_error(&error);
    return Role::kNoBus;
  }
  name_ = bus_name(identifier);
  const std::string path = object_path(identifier);
  // Served before the name is taken, so that a start right after us never finds it missing.
  on_second_start_ = std::move(on_second_start);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The registration keeps the address of on_second_start_, so this object must stay in place
  // while it is exported. An id of 0 means that registration failed and there is nothing to
  // withdraw later.
  const guint object = g_dbus_connection_register_object(bus_, path.c_str(),
                                                         g_dbus_node_info_lookup_interface(info, kInterface),
                                                         &kVTable, &on_second_start_, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  glib::Variant reply(g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name_.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, &error));
  if (!reply) {
    g_clear_error(&error);
    if (object != 0) g_dbus_connection_unregister_object(bus_, object);
    return Role::kNoBus;
  }
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  // The second value covers a repeated request on a connection that already owns the name.
  if (result == kPrimaryOwner || result == kAlreadyOwner) {
    owned_ = true;
    return Role::kFirst;
  }
  if (object != 0) g_dbus_connection_unregister_object(bus_, object);
  // A second start: hand the arguments over and let the caller end.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  for (int i = 0; i < argc; ++i) {
    // Arguments that are not valid UTF-8 are left out, so the receiver's list can be shorter than
    // argc.
    if (g_utf8_validate(argv[i], -1, nullptr)) g_variant_builder_add(&args, "s", argv[i]);
  }
  const std::string cwd = working_folder();
  // Waits at most five seconds. A failed handover is ignored and the role is still kSecond,
  // because another process holds the name.
  glib::Variant ignored(g_dbus_connection_call_sync(
      bus_, name_.c_str(), path.c_str(), kInterface, "ExecuteCallback",
      g_variant_new("(ass)", &args, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
  g_clear_error(&error);
  return Role::kSecond;
}

void SingleInstance::release() {
  if (bus_ == nullptr || !owned_) return;
  // The call is synchronous, so after a successful reply a new process can take the name even
  // while this one is still ending. Clearing owned_ afterwards makes a repeated release do
  // nothing.
  glib::Variant ignored(g_dbus_connection_call_sync(
      bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  owned_ = false;
}

}  // namespace tovrel::desktop
