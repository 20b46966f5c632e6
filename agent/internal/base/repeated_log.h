// RepeatedLog: a warning that a peer can make repeat without bound (a stranger's connections, say)
// is written once, then at most once per interval, with "repeated": how many times it happened
// since its last line, this one included. What is still untold when the object goes is written
// then. Warnings are told apart by their message. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/log.h"

namespace tovrel::base {

inline constexpr std::chrono::minutes kRepeatedLogInterval{1};

class RepeatedLog {
 public:
  using Now = std::function<Clock::time_point()>;

  // logger may be null (nothing is written); now: the monotonic clock when empty.
  explicit RepeatedLog(std::shared_ptr<Logger> logger, Clock::duration interval = kRepeatedLogInterval,
                       Now now = {});
  ~RepeatedLog();
  RepeatedLog(const RepeatedLog&) = delete;
  RepeatedLog& operator=(const RepeatedLog&) = delete;

  // Writes the warning, or counts it when its message was written less than an interval ago; a
  // later line carries the attributes of the last one counted.
  void warn(std::string_view msg, std::vector<LogAttr> attrs = {});

 private:
  struct Seen {
    Clock::time_point written;
    uint64_t untold = 0;         // since the last line
    std::vector<LogAttr> attrs;  // of the last one untold
  };

  const std::shared_ptr<Logger> logger_;
  const Clock::duration interval_;
  const Now now_;
  std::mutex mu_;
  std::map<std::string, Seen, std::less<>> seen_;  // guarded by mu_; by message
};

}  // namespace tovrel::base
