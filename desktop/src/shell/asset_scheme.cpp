/*
 * Answers web view requests for the app's scheme from memory: a request is checked against the
 * app's origin, its path looked up with find_asset, and the decompressed bytes handed to WebKit as
 * a stream. A foreign origin and an unknown path end in the same not-found error.
 */
#include "desktop/src/shell/asset_scheme.h"

#include <string>

#include "desktop/src/shell/app_context.h"
#include "desktop/src/shell/assets.h"
#include "desktop/src/shell/glib_util.h"

namespace tovrel::desktop {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto asset =
      std::string_view(uri).starts_with(std::string(kAppOrigin) + "/") ? find_asset(path) : std::nullopt;
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = asset->bytes.size();
  // GBytes only borrows the buffer, so the string lives on the heap until the free function
  // deletes it. The size is read beforehand because the move empties the asset.
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  glib::Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(data));
  // The stream holds its own reference.
  g_bytes_unref(data);
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(size),
                                   asset->content_type.c_str());
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        kAppScheme);
}

}  // namespace tovrel::desktop
