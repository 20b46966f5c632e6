// Outside programs that host inspection and the credential store run: looked up on a program
// search path (the process's PATH unless a caller, such as a test, names another) at every use.
// Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"

namespace tovrel::provider {

// The full path of name on searchPath (nullopt: the PATH variable as it is now), or nullopt.
std::optional<std::string> findProgram(std::string_view name, const std::optional<std::string>& searchPath);

// The environment for a helper program: the process's own without the control token
// (TOVREL_PROVIDER_CONTROL_TOKEN), which no child of the agent is given.
std::vector<std::string> helperEnvironment();

// Runs name from the search path with args and helperEnvironment(), standard input and
// error discarded, killed when ctx ends or after limit. The standard output (at most 1 MiB)
// when it exits with status 0; nullopt for every failure (not found, no start, other status,
// time-out).
std::optional<std::string> programOutput(const base::Context& ctx,
                                         const std::optional<std::string>& searchPath, std::string_view name,
                                         const std::vector<std::string>& args, base::Clock::duration limit);

}  // namespace tovrel::provider
