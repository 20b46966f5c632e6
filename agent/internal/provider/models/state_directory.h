// The agent's default state directory: "tovrel-provider" in XDG_STATE_HOME, else
// ".local/state/tovrel-provider" in the home folder. Pure apart from the environment it is given;
// thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace tovrel::provider {

// From the process environment. Fails with "resolve user home directory: $HOME is not defined"
// when it needs the home folder and HOME is empty.
base::Result<std::string> DefaultStateDirectory();
// The same with the variables taken from lookup ("" for an unset variable).
base::Result<std::string> DefaultStateDirectory(
    const std::function<std::string(std::string_view name)>& lookup);

}  // namespace tovrel::provider
