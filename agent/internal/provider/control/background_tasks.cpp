/*
 * Starts named tasks on shared threads, through the hook when one is set, and turns a failed
 * thread start into an error.
 */
#include "agent/internal/provider/control/background_tasks.h"

#include <system_error>

#include "agent/internal/base/task_guard.h"

namespace tovrel::provider {

base::Status BackgroundTasks::spawn(std::string name, std::function<void()> fn) {
  const std::function<base::Status()> start = [&]() -> base::Status {
    try {
      // fn is moved, so start can hand it over only once; name is copied because the error text
      // below still needs it.
      threads_.spawn([logger = logger_, name, fn = std::move(fn)] {
        base::runGuarded(logger, "background task failed", name, fn);
      });
    } catch (const std::system_error& e) {
      return base::fail(e.what());
    }
    return {};
  };
  auto started = hook_ ? hook_(name, start) : start();
  if (!started) return base::failWrap("start the " + name + " task", started.error());
  return {};
}

}  // namespace tovrel::provider
