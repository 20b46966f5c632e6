// ScopeGuard: runs a function when the scope it was made in ends, however it ends (return or
// exception), e.g. a signal raised or a loop drained on every way out. Not copied or moved.
#pragma once

#include <utility>

namespace tovrel::base {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() { fn_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F fn_;
};

}  // namespace tovrel::base
