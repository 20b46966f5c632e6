// What the controller is doing: nothing, starting sharing, sharing, or testing the engine. One
// value for the whole controller, so that settings, pairing, sharing and the engine test each ask
// it instead of each other. Entering an activity happens under the controller's operation lock;
// leaving one may happen on any task. Thread-safe; its lock is taken last and held for no call.
#pragma once

#include <mutex>

namespace tovrel::provider {

enum class Activity { kIdle, kStarting, kSharing, kTesting };

class ControllerActivity {
 public:
  Activity get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool sharing() const {
    const Activity now = get();
    return now == Activity::kStarting || now == Activity::kSharing;
  }
  void set(Activity to) {
    std::lock_guard lock(mu_);
    value_ = to;
  }
  // Moves from `from` to `to`; false (and no change) when the activity is another.
  bool change(Activity from, Activity to) {
    std::lock_guard lock(mu_);
    if (value_ != from) return false;
    value_ = to;
    return true;
  }

 private:
  mutable std::mutex mu_;
  Activity value_ = Activity::kIdle;  // guarded by mu_
};

}  // namespace tovrel::provider
