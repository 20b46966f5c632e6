/*
 * Formats a message and its attributes as one JSON line and writes it to a file descriptor. log
 * filters by level first, builds the whole line, and only then takes the lock that keeps lines
 * from different threads apart.
 */
#include "agent/internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"

namespace tovrel::base {

namespace {

// A value outside the enumeration falls through the switch and is named INFO.
const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::shared_ptr<Logger> Logger::create(int fd, LogLevel minLevel) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Logger>(new Logger(fd, minLevel));
}

std::shared_ptr<Logger> Logger::discard() {
  // The negative descriptor makes log return before it formats anything.
  return std::shared_ptr<Logger>(new Logger(-1, LogLevel::kError));
}

const std::shared_ptr<Logger>& Logger::standardError() {
  static const std::shared_ptr<Logger> logger = create(STDERR_FILENO);
  return logger;
}

std::string Logger::formatLine(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) {
  // Built by hand rather than as one object: attribute keys are written as given, repeats included.
  std::string line = "{\"time\":\"";
  line += formatRFC3339Nano(std::chrono::system_clock::now(), /*utc=*/false);
  line += "\",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
  // dump adds the quotes and escapes the text, so a newline in msg cannot split the line.
  line += json::dump(json::OJson(std::string(msg)));
  for (const LogAttr& a : attrs) {
    line += ',';
    line += json::dump(json::OJson(a.key));
    line += ':';
    line += json::dump(a.value);
  }
  line += '}';
  return line;
}

void Logger::log(LogLevel level, std::string_view msg, std::vector<LogAttr> attrs) const {
  // The levels compare as numbers: with kInfo (0) as minimum, kDebug (-4) is dropped.
  if (fd_ < 0 || static_cast<int>(level) < static_cast<int>(min_)) return;
  try {
    std::string line = formatLine(level, msg, attrs);
    line += '\n';
    std::lock_guard lock(writeMu_);
    size_t done = 0;
    while (done < line.size()) {
      // write may take only part of the line; done marks where the next call goes on.
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      done += static_cast<size_t>(n);
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

}  // namespace tovrel::base
