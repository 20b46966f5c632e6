/*
 * Picks the state folder from environment variables read through a lookup function; the overload
 * without arguments passes in the process environment, so both follow the same rules.
 */
#include "agent/internal/provider/models/state_directory.h"

#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"

namespace tovrel::provider {

base::Result<std::string> DefaultStateDirectory() { return DefaultStateDirectory(base::envValue); }

base::Result<std::string> DefaultStateDirectory(
    const std::function<std::string(std::string_view name)>& lookup) {
  // XDG_STATE_HOME is taken as it is written, spaces included.
  if (std::string stateHome = lookup("XDG_STATE_HOME"); !stateHome.empty()) {
    // An empty value counts as unset, and HOME is not even read when this one is given.
    return base::joinPath(stateHome, "tovrel-provider");
  }
  std::string home = lookup("HOME");
  if (home.empty()) {
    return base::failWrap("resolve user home directory", base::Error("$HOME is not defined"));
  }
  return base::joinPath(home, ".local/state/tovrel-provider");
}

}  // namespace tovrel::provider
