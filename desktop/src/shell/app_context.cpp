/*
 * Fills in the version and the icon on a short-lived thread while the caller waits for it. A
 * symbol that is missing or can't be decoded leaves the icon empty and is no error; a thread that
 * can't be started is.
 */
#include "desktop/src/shell/app_context.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pthread.h>

#include <cstring>

#include "desktop/src/shell/assets.h"
#include "desktop/src/shell/glib_util.h"

namespace tovrel::desktop {
namespace {

// The symbol PNG scaled to the window icon's 32 x 32 RGBA pixels.
std::vector<uint8_t> icon_pixels() {
  auto key = find_asset_key("/assets/tovrel-symbol-", ".png");
  if (!key) return {};
  auto png = find_asset(*key);
  if (!png) return {};
  glib::Object<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* error = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png->bytes.data()),
                               png->bytes.size(), &error) ||
      !gdk_pixbuf_loader_close(loader.get(), &error)) {
    g_clear_error(&error);
    return {};
  }
  // The loader owns this pixbuf, so it isn't released here and must not be used after the loader
  // is gone.
  GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (full == nullptr) return {};
  // Ensures four channels, which the fixed row size of 32 * 4 = 128 bytes relies on.
  glib::Object<GdkPixbuf> withAlpha(gdk_pixbuf_add_alpha(full, FALSE, 0, 0, 0));
  glib::Object<GdkPixbuf> small(gdk_pixbuf_scale_simple(withAlpha.get(), AppContext::kIconSize,
                                                        AppContext::kIconSize, GDK_INTERP_HYPER));
  if (!small) return {};
  constexpr auto kSide = static_cast<size_t>(AppContext::kIconSize);
  constexpr size_t kRowBytes = kSide * 4;
  std::vector<uint8_t> out(kSide * kRowBytes);
  const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(small.get()));
  const guchar* pixels = gdk_pixbuf_read_pixels(small.get());
  // A pixbuf's rows may be padded, so each is copied by its stride; the output is packed into 32 *
  // 128 = 4096 bytes.
  for (size_t row = 0; row < kSide; ++row) {
    std::memcpy(out.data() + row * kRowBytes, pixels + row * stride, kRowBytes);
  }
  return out;
}

struct Job {
  AppContext context;
};

void* build(void* data) {
  auto* job = static_cast<Job*>(data);
  job->context.version = TOVREL_VERSION_TEXT;
  job->context.icon_rgba = icon_pixels();
  return nullptr;
}

}  // namespace

base::Result<AppContext> build_app_context() {
  // The thread writes into this local through a pointer, so the function must not return before
  // the join.
  Job job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{8} * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number instead of setting errno.
  if (rc != 0) return base::fail(std::string("cannot start the start-up thread: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace tovrel::desktop
