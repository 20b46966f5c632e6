// The one header through which the shell reaches GLib: owning pointers for GObject references and
// GLib allocations, GError turned into our Error, and running a function on the main thread.
// No GLib type leaks above the shell.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/internal/base/error.h"

namespace tovrel::desktop::glib {

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

struct Free {
  void operator()(gpointer p) const { g_free(p); }
};
using String = std::unique_ptr<gchar, Free>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The error's text (and frees it); "unknown error" for a null error.
inline base::Error take_error(GError* error) {
  if (error == nullptr) return base::Error("unknown error");
  base::Error out(error->message);
  g_error_free(error);
  return out;
}

// Runs fn on the main thread's loop (at once when called there while it runs).
inline void run_on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tovrel::desktop::glib
