// The one catch at the entry of a thread, a pooled task or an event loop's turn: an exception that
// escapes its body becomes one ERROR log line instead of ending the process. Without a logger the
// line goes to standard error. And the catch where a call's failure is wanted as a value: an
// exception that escapes it becomes its error. Stateless; safe from any thread.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"

namespace tovrel::base {

// The line for an exception that escaped a body: message, the task's name when there is one, and
// the exception's text as "error".
void logEscaped(const Logger* logger, std::string_view message, std::string_view task,
                const std::string& what) noexcept;

// Runs body(); true when it returned. When it threw, escaped runs with the exception's text
// ("unknown exception" for one that is not a std::exception) and false is returned; what escaped
// itself throws goes on to the caller.
template <class Body, class Escaped>
bool runGuarded(Body&& body, Escaped&& escaped) {
  std::string what;
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const std::exception& e) {
    try {
      what = e.what();
    } catch (...) {
      // No room for the text: it goes without it.
    }
  } catch (...) {
    what = "unknown exception";
  }
  std::forward<Escaped>(escaped)(what);
  return false;
}

// Runs body(); true when it returned, false when it threw (logged as `message` with the task's
// name, when there is one, and the exception's text).
template <class Body>
bool runGuarded(const Logger* logger, std::string_view message, std::string_view task, Body&& body) noexcept {
  return runGuarded(std::forward<Body>(body),
                    [&](const std::string& what) noexcept { logEscaped(logger, message, task, what); });
}

template <class Body>
bool runGuarded(const std::shared_ptr<Logger>& logger, std::string_view message, std::string_view task,
                Body&& body) noexcept {
  return runGuarded(logger.get(), message, task, std::forward<Body>(body));
}

namespace detail {
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <>
struct AsResult<void> {
  using type = Status;
};
template <class T>
struct AsResult<std::expected<T, Error>> {
  using type = std::expected<T, Error>;
};
}  // namespace detail

// What body returned as a Result (a Status or Result as it is, void as success, any other value
// as the Result's value); an exception that escapes body becomes its error, "<doing>: <the
// exception's text>", or only "<doing>" for one that is not a std::exception.
template <class Body>
auto catchAsError(std::string_view doing, Body&& body) ->
    typename detail::AsResult<std::invoke_result_t<Body&&>>::type {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&&>>) {
      std::forward<Body>(body)();
      return {};
    } else {
      return std::forward<Body>(body)();
    }
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string(doing) + ": " + e.what()));
  } catch (...) {
    return std::unexpected(Error(std::string(doing)));
  }
}

}  // namespace tovrel::base
