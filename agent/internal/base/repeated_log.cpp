/*
 * Decides under mu_ whether a warning becomes a line or only a count: seen_ holds one entry per
 * message, with the time of its last line and what was held back since, which the next line or the
 * destructor reports.
 */
#include "agent/internal/base/repeated_log.h"

#include <utility>

namespace tovrel::base {

namespace {

std::vector<LogAttr> withCount(std::vector<LogAttr> attrs, uint64_t times) {
  if (times > 1) attrs.push_back({"repeated", times});
  return attrs;
}

}  // namespace

RepeatedLog::RepeatedLog(std::shared_ptr<Logger> logger, Clock::duration interval, Now now)
    : logger_(std::move(logger)),
      interval_(interval),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

RepeatedLog::~RepeatedLog() {
  if (!logger_) return;
  for (auto& [msg, seen] : seen_) {
    if (seen.untold > 0) logger_->warn(msg, withCount(std::move(seen.attrs), seen.untold));
  }
}

void RepeatedLog::warn(std::string_view msg, std::vector<LogAttr> attrs) {
  if (!logger_) return;
  const Clock::time_point at = now_();
  uint64_t times = 1;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = seen_.try_emplace(std::string(msg));
    Seen& seen = it->second;
    if (!fresh && at - seen.written < interval_) {
      ++seen.untold;
      seen.attrs = std::move(attrs);
      return;
    }
    // times starts at 1 for this warning itself, so 4999 held back make 5000.
    times += seen.untold;
    seen.written = at;
    seen.untold = 0;
    seen.attrs.clear();
  }
  // Called after mu_ is released, so a slow write does not hold up other threads that warn.
  logger_->warn(msg, withCount(std::move(attrs), times));
}

}  // namespace tovrel::base
