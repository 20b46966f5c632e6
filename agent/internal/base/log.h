// The JSON line logger: one object per line, keys "time" (RFC 3339 with fraction and zone),
// "level" ("DEBUG", "INFO", "WARN", "ERROR"), "msg", then the attributes in the order given;
// one write(2) per line. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrel::base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct LogAttr {
  std::string key;
  nlohmann::ordered_json value;
};

class Logger {
 public:
  // Writes to fd (not owned) at minLevel and above.
  static std::shared_ptr<Logger> create(int fd, LogLevel minLevel = LogLevel::kInfo);
  // A logger that drops everything.
  static std::shared_ptr<Logger> discard();
  // The process's shared logger to standard error, at kInfo and above.
  static const std::shared_ptr<Logger>& standardError();

  void log(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs = {}) const;
  void debug(std::string_view msg, std::vector<LogAttr> attrs = {}) const {
    log(LogLevel::kDebug, msg, std::move(attrs));
  }
  void info(std::string_view msg, std::vector<LogAttr> attrs = {}) const {
    log(LogLevel::kInfo, msg, std::move(attrs));
  }
  void warn(std::string_view msg, std::vector<LogAttr> attrs = {}) const {
    log(LogLevel::kWarn, msg, std::move(attrs));
  }
  void error(std::string_view msg, std::vector<LogAttr> attrs = {}) const {
    log(LogLevel::kError, msg, std::move(attrs));
  }

  // The line that log() would write (without writing it); for tests.
  static std::string formatLine(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs);

 private:
  Logger(int fd, LogLevel minLevel) : fd_(fd), min_(minLevel) {}
  int fd_;
  LogLevel min_;
  // Held while a line is written, so that the rest of a partial write follows its start.
  mutable std::mutex writeMu_;
};

}  // namespace tovrel::base
