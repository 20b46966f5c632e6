// What every run of llama-server inherits from the agent's environment: its version, its device
// list and probe, the serving start, the self-test's engine and the diagnostics report's device
// list all go through this one rule. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::provider {

// The engine's thread count. The engine reads it before its command line, and a value that is no
// number, a blank one included, ends every run with an error ("--version" too).
inline constexpr std::string_view kEngineThreadsVariable = "LLAMA_ARG_THREADS";

// The person's own thread count: LLAMA_ARG_THREADS of the entries, trimmed; nullopt when it is
// not there or blank (empty or white space only), which counts as not set.
std::optional<std::string> presetEngineThreads(const std::vector<std::string>& environment);

// The entries ("NAME=value", in their order) without a blank LLAMA_ARG_THREADS.
std::vector<std::string> engineInheritedEnvironment(std::vector<std::string> environment);

}  // namespace tovrel::provider
