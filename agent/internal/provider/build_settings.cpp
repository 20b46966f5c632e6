/*
 * Turns two macros into string views, so callers need not see the macros.
 */
#include "agent/internal/provider/build_settings.h"

namespace tovrel::provider {

std::string_view BuildVersion() { return TOVREL_VERSION_TEXT; }

std::string_view BuiltinGatewayURL() { return TOVREL_GATEWAY_URL_TEXT; }

}  // namespace tovrel::provider
