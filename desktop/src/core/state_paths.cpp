/*
 * Derives the state directory and the socket path from environment variables, taking the first one
 * present; the socket path falls back to the state directory last.
 */
#include "desktop/src/core/state_paths.h"

#include <cstdlib>
#include <optional>

namespace tovrel::desktop {
namespace {

// Copies the value, and keeps an unset variable (nothing) apart from an empty one (an empty
// string).
std::optional<std::string> variable(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string join_path(std::string_view base, std::string_view part) {
  if (base.empty()) return std::string(part);
  std::string out(base);
  // "/home/a" and "/home/a/" therefore give the same result.
  if (out.back() != '/') out += '/';
  out += part;
  return out;
}

base::Result<std::string> resolve_state_dir() {
  if (auto dir = variable(kStateDirVariable)) return *dir;
  if (auto home = variable("HOME")) return join_path(*home, ".local/state/tovrel-provider");
  return base::fail("the home folder of this user is not known");
}

base::Result<std::string> resolve_socket_path() {
  if (auto socket = variable(kSocketVariable)) return *socket;
  if (auto runtime = variable("XDG_RUNTIME_DIR")) return join_path(*runtime, "tovrel/agent.sock");
  // A failure to find the state directory is passed on unchanged.
  return join_path(TOVREL_TRY(resolve_state_dir()), "agent.sock");
}

}  // namespace tovrel::desktop
