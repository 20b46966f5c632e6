// The app's own URI scheme ("tovrel://app/..."), registered as secure: serves the embedded assets
// decompressed with their content types; "/" is the page. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace tovrel::desktop {

void register_asset_scheme(WebKitWebContext* context);

}  // namespace tovrel::desktop
