/*
 * Treats a blank thread count as unset, both when reading the value and when passing the
 * environment on.
 */
#include "agent/internal/provider/common/engine_environment.h"

#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"

namespace tovrel::provider {

std::optional<std::string> presetEngineThreads(const std::vector<std::string>& environment) {
  auto value = base::envLookup(environment, kEngineThreadsVariable);
  if (!value) return std::nullopt;
  std::string given = base::trimSpace(*value);
  if (given.empty()) return std::nullopt;
  return given;
}

std::vector<std::string> engineInheritedEnvironment(std::vector<std::string> environment) {
  constexpr size_t kName = kEngineThreadsVariable.size();
  std::erase_if(environment, [](std::string_view entry) {
    // The '=' must follow the name directly, so a variable with a longer name stays. The size test
    // guards the index, and an entry without '=' is kept.
    return base::hasPrefix(entry, kEngineThreadsVariable) && entry.size() > kName && entry[kName] == '=' &&
           base::trimSpace(entry.substr(kName + 1)).empty();
  });
  return environment;
}

}  // namespace tovrel::provider
