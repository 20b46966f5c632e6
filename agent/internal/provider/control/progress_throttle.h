// ProgressThrottle: decides which progress reports of one download or engine fetch reach the
// snapshot: the first one, then at most one per 400 ms, besides every final report (done at or
// above total) and every switch between transferring and verifying. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "agent/internal/base/context.h"

namespace tovrel::provider {

inline constexpr std::chrono::milliseconds kProgressInterval{400};

class ProgressThrottle {
 public:
  using Now = std::function<base::Clock::time_point()>;

  // now: the monotonic clock when empty.
  explicit ProgressThrottle(Now now = {}) : now_(std::move(now)) {
    if (!now_) now_ = [] { return base::Clock::now(); };
  }

  // Whether this report passes; a passed report becomes the last one.
  bool pass(int64_t done, int64_t total, bool verifying = false) {
    const auto at = now_();
    std::lock_guard lock(mu_);
    if (last_ && verifying == verifying_ && done < total && at - *last_ < kProgressInterval) return false;
    last_ = at;
    verifying_ = verifying;
    return true;
  }

 private:
  Now now_;
  std::mutex mu_;
  std::optional<base::Clock::time_point> last_;  // guarded by mu_
  bool verifying_ = false;                       // guarded by mu_
};

}  // namespace tovrel::provider
