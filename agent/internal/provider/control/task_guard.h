// The one catch at the entry of a task of the control folder (a thread's body, a pool task, or one
// connection's turn on the control server's loop): a stray exception becomes one ERROR log line
// instead of ending the process. Stateless; safe from any thread.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/internal/base/log.h"

namespace tovrel::provider {

// Runs body(); true when it returned, false when it threw (logged as `message` with the task's
// name, when there is one, and the exception's text).
template <class Body>
bool runGuarded(const std::shared_ptr<base::Logger>& logger, std::string_view message, std::string_view task,
                Body&& body) noexcept {
  std::string what;
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  try {
    if (!logger) return false;
    if (task.empty()) {
      logger->error(message, {{"error", what}});
    } else {
      logger->error(message, {{"task", std::string(task)}, {"error", what}});
    }
  } catch (...) {
    // Nothing is left to tell it to.
  }
  return false;
}

}  // namespace tovrel::provider
