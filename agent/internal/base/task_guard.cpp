/*
 * Turns an escaped exception into one error line, leaving out the task attribute when the name is
 * empty.
 */
#include "agent/internal/base/task_guard.h"

#include <unistd.h>

namespace tovrel::base {

void logEscaped(const Logger* logger, std::string_view message, std::string_view task,
                const std::string& what) noexcept {
  try {
    // Made on first use and inside the try, so an exception from making it cannot leave this
    // noexcept function.
    static const std::shared_ptr<Logger> standardError = Logger::create(STDERR_FILENO);
    const Logger& to = logger != nullptr ? *logger : *standardError;
    if (task.empty()) {
      to.error(message, {{"error", what}});
    } else {
      to.error(message, {{"task", std::string(task)}, {"error", what}});
    }
  } catch (...) {
    // Nothing is left to tell it to.
  }
}

}  // namespace tovrel::base
