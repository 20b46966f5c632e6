// Where the app keeps its files: the state directory and the agent's control socket, from the
// environment as it is (a variable present with an empty value counts as set; nothing is trimmed
// or made absolute). Pure functions over the process environment; thread-safe while nobody
// changes the environment.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace tovrel::desktop {

inline constexpr std::string_view kStateDirVariable = "TOVREL_PROVIDER_STATE_DIR";
inline constexpr std::string_view kSocketVariable = "TOVREL_PROVIDER_SOCKET";

// Appends part after one "/"; joining onto an empty base gives the part alone.
std::string join_path(std::string_view base, std::string_view part);

// TOVREL_PROVIDER_STATE_DIR, else $HOME/.local/state/tovrel-provider; neither created nor checked.
base::Result<std::string> resolve_state_dir();
// TOVREL_PROVIDER_SOCKET, else $XDG_RUNTIME_DIR/tovrel/agent.sock, else <state dir>/agent.sock.
base::Result<std::string> resolve_socket_path();

}  // namespace tovrel::desktop
