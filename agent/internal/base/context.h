// Context: the cancellation tree. A context ends when it is cancelled, when its deadline passes
// or when its parent ends; its error then says which ("context canceled" or "context deadline
// exceeded"). Every blocking wait takes a Context. All methods are thread-safe; a Context is a
// cheap handle (shared state), copy it freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "agent/internal/base/error.h"

namespace tovrel::base {

using Clock = std::chrono::steady_clock;

class Context;

// Cancels its context (idempotent; safe from any thread; a no-op once the context has ended).
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<void> state) : state_(std::move(state)) {}
  std::shared_ptr<void> state_;
};

// Registration of a callback with `Context::onDone`; the destructor unregisters it and, when the
// callback is running on another thread at that moment, waits for it to return. After the
// destructor the callback never runs.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&&) noexcept;
  DoneCallback& operator=(DoneCallback&&) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback();
  void reset();

 private:
  friend class Context;
  DoneCallback(std::shared_ptr<void> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never ends.
  static Context background();
  // A child that ends when cancel is called or the parent ends.
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

  Context();  // same as background()

  bool done() const;
  // Empty while running; then Error::canceled() or Error::deadlineExceeded().
  std::optional<Error> err() const;
  // err() when done, else Error::canceled() (for callers that know it has ended).
  Error errOrCanceled() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline (nullopt without one; zero when passed).
  std::optional<Clock::duration> remaining() const;

  // A descriptor that becomes readable (and stays readable) once the context has ended; owned by
  // the context, valid while any handle to it lives. For poll() beside other descriptors; never
  // read from it. Created on first use; -1 only when the process has no descriptor left.
  int fd() const;

  // Runs fn once when the context ends (at once, on this thread, if it already has). fn runs on
  // the thread that ends the context (or the deadline timer thread) and must not block.
  [[nodiscard]] DoneCallback onDone(std::function<void()> fn) const;

  // Blocks until the context ends or the time passes; true when the context ended.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;
  void wait() const;
  // Sleeps; fails with the context's error when it ends first.
  Status sleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tovrel::base
