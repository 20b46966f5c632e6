// Values fixed when the agent is built: its version and the built-in gateway URL.
// Constants at run time; safe to read from any thread.
#pragma once

#include <string_view>

namespace tovrel::provider {

// The agent's runner version, the same as the desktop app's.
std::string_view BuildVersion();

// The built-in gateway URL (wss scheme, the gateway's host, /internal/provider/connect).
std::string_view BuiltinGatewayURL();

}  // namespace tovrel::provider
