#include "agent/internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "agent/internal/base/json.h"

namespace tovrel::base {

namespace {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

void appendDigits(std::string& out, long value, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || n < width);
  while (n > 0) out += buf[--n];
}

// Local time as RFC 3339 with the fraction trimmed of trailing zeros and the zone offset ("Z" when
// the local zone is UTC).
std::string localTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out;
  out.reserve(40);
  appendDigits(out, tm.tm_year + 1900, 4);
  out += '-';
  appendDigits(out, tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, tm.tm_mday, 2);
  out += 'T';
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
  if (frac != 0) {
    std::string digits;
    appendDigits(digits, frac, 9);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    appendDigits(out, off / 3600, 2);
    out += ':';
    appendDigits(out, (off / 60) % 60, 2);
  }
  return out;
}

}  // namespace

std::shared_ptr<Logger> Logger::create(int fd, LogLevel minLevel) {
  return std::shared_ptr<Logger>(new Logger(fd, minLevel));
}

std::shared_ptr<Logger> Logger::discard() { return std::shared_ptr<Logger>(new Logger(-1, LogLevel::kError)); }

std::string Logger::formatLine(LogLevel level, std::string_view msg, const std::vector<LogAttr>& attrs) {
  // Built by hand rather than as one object: attribute keys are written as given, repeats included.
  std::string line = "{\"time\":\"";
  line += localTimestamp(std::chrono::system_clock::now());
  line += "\",\"level\":\"";
  line += levelName(level);
  line += "\",\"msg\":";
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
  if (fd_ < 0 || static_cast<int>(level) < static_cast<int>(min_)) return;
  try {
    std::string line = formatLine(level, msg, attrs);
    line += '\n';
    std::lock_guard lock(writeMu_);
    size_t done = 0;
    while (done < line.size()) {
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
