/*
 * Finds a helper program on a search path and runs it with a filtered environment, handing back
 * its output or nothing. programOutput builds on the other two functions and reduces every kind of
 * failure to nullopt.
 */
#include "agent/internal/provider/host/program.h"

#include <cstdlib>

#include "agent/internal/base/process.h"

namespace tovrel::provider {

std::optional<std::string> findProgram(std::string_view name, const std::optional<std::string>& searchPath) {
  // A given but empty search path is used as it is; it does not fall back to PATH.
  if (searchPath) return base::lookPath(name, *searchPath);
  const char* path = std::getenv("PATH");
  return base::lookPath(name, path != nullptr ? path : "");
}

std::vector<std::string> helperEnvironment() {
  return base::envWithout(base::currentEnvironment(), "TOVREL_PROVIDER_CONTROL_TOKEN");
}

std::optional<std::string> programOutput(const base::Context& ctx,
                                         const std::optional<std::string>& searchPath, std::string_view name,
                                         const std::vector<std::string>& args, base::Clock::duration limit) {
  auto program = findProgram(name, searchPath);
  if (!program) return std::nullopt;
  base::ProcessSpec spec;
  spec.path = *program;
  // By convention argv[0] is the program itself, so the caller's args start at index 1.
  spec.argv.push_back(*program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = helperEnvironment();
  spec.stdoutMode = base::Stdio::kPipe;
  // The new context derives from ctx, so whichever ends first, the caller's context or the limit,
  // ends the run.
  auto [limited, cancel] = base::Context::withTimeout(ctx, limit);
  auto out = base::runCommand(limited, std::move(spec), 1 << 20);
  cancel();
  if (!out || !out->status.success()) return std::nullopt;
  return std::move(out->stdoutText);
}

}  // namespace tovrel::provider
