// The wait between gateway session attempts: it starts at `initial`, doubles after each wait up to
// `max`, and starts again at `initial` after an attempt that lasted `resetAfter` or longer.
// A plain value owned by the reconnect loop; not shared between threads.
#pragma once

#include <algorithm>
#include <chrono>

namespace tovrel::provider {

class ReconnectBackoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  ReconnectBackoff(Duration initial, Duration max, Duration resetAfter)
      : initial_(initial), max_(max), resetAfter_(resetAfter), delay_(initial) {}

  // The wait after an attempt that lasted `attempt`; the following call gets the doubled wait.
  Duration next(Duration attempt) {
    if (attempt >= resetAfter_) delay_ = initial_;
    Duration wait = delay_;
    if (delay_ < max_) delay_ = std::min(delay_ * 2, max_);
    return wait;
  }

 private:
  Duration initial_;
  Duration max_;
  Duration resetAfter_;
  Duration delay_;
};

}  // namespace tovrel::provider
