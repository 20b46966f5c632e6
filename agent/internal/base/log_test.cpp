/*
 * Tests the logger's line format, its time stamps and its behaviour under concurrent writers. The
 * format tests call formatLine and need no descriptor; the time tests switch the process's time
 * zone through ScopedZone. The last test sends real lines through a pipe and parses each one
 * again.
 */
#include "agent/internal/base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "agent/internal/base/json.h"

namespace tovrel::base {
namespace {

// Returns the text between the opening time key and the next quote; a time stamp contains no
// quote, so that one ends it.
std::string timeOf(const std::string& line) {
  const std::string head = "{\"time\":\"";
  EXPECT_EQ(line.rfind(head, 0), 0u) << line;
  size_t end = line.find('"', head.size());
  return line.substr(head.size(), end - head.size());
}

// Sets TZ for the scope of one test.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // The old value is copied, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A variable that was not set before is removed, since an empty TZ is not the same as none.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(Logger, LineShape) {
  // zeta appears twice and out of alphabetical order: both entries must survive in the order
  // given, as must the keys b and a inside the object.
  std::vector<LogAttr> attrs{{"zeta", 1},
                             {"alpha", "two"},
                             {"zeta", nlohmann::ordered_json{{"b", 1}, {"a", 2}}},
                             {"bad", std::string("x\xff")}};
  std::string line = Logger::formatLine(LogLevel::kWarn, "say \"hi\"\n", attrs);
  std::string t = timeOf(line);
  EXPECT_EQ(line.substr(line.find("\",\"level\"")),
            "\",\"level\":\"WARN\",\"msg\":\"say \\\"hi\\\"\\n\",\"zeta\":1,\"alpha\":\"two\","
            "\"zeta\":{\"b\":1,\"a\":2},\"bad\":\"x\xEF\xBF\xBD\"}");
  EXPECT_TRUE(json::parse(line));
  // The pattern allows one to nine fraction digits of which the last is not zero, or no fraction
  // at all.
  EXPECT_TRUE(
      std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << t;
  const std::pair<LogLevel, const char*> levels[] = {
      {LogLevel::kDebug, "DEBUG"}, {LogLevel::kInfo, "INFO"}, {LogLevel::kError, "ERROR"}};
  for (auto [level, name] : levels) {
    EXPECT_NE(
        Logger::formatLine(level, "m", {}).find(std::string("\"level\":\"") + name + "\",\"msg\":\"m\"}"),
        std::string::npos);
  }
}

TEST(Logger, TimeZones) {
  {
    ScopedZone zone("UTC");
    // The clock may pass into the next second while the line is made, so the stamp may match the
    // time before or after.
    time_t before = time(nullptr);
    std::string t = timeOf(Logger::formatLine(LogLevel::kInfo, "m", {}));
    time_t after = time(nullptr);
    EXPECT_EQ(t.back(), 'Z') << t;
    auto stamp = [](time_t s) {
      char buf[32];
      struct tm tm {};
      gmtime_r(&s, &tm);
      strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      return std::string(buf);
    };
    // The first 19 characters are the date and time down to the second, without fraction and zone.
    std::string secs = t.substr(0, 19);
    EXPECT_TRUE(secs == stamp(before) || secs == stamp(after)) << t;
  }
  // POSIX TZ strings count the offset westward, so "-1:30" means one and a half hours ahead of
  // UTC, printed as +01:30.
  const std::pair<const char*, const char*> zones[] = {{"<+0130>-1:30", "+01:30"}, {"<-05>5", "-05:00"}};
  for (auto [tz, suffix] : zones) {
    SCOPED_TRACE(tz);
    ScopedZone zone(tz);
    std::string t = timeOf(Logger::formatLine(LogLevel::kInfo, "m", {}));
    EXPECT_EQ(t.substr(t.size() - 6), suffix) << t;
  }
}

TEST(Logger, WritesWholeLinesFromManyThreads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  // The pipe has to be drained while the writers run: about 4 MB pass through it, and they would
  // block once it is full.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    auto logger = Logger::create(fds[1], LogLevel::kInfo);
    logger->debug("dropped");
    // Lines far above the pipe's atomic write size.
    const std::string big(20000, 'x');
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 50; ++i) logger->info("line", {{"w", w}, {"i", i}, {"pad", big}});
      });
    }
    for (auto& t : writers) t.join();
    Logger::discard()->error("nowhere");
  }
  // The logger does not own the descriptor. Closing it here, after the writers have joined, gives
  // the reader its end of file; without that, join would wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto v = json::parse(std::string_view(got).substr(start, nl - start));
    ASSERT_TRUE(v) << "line " << lines << ": " << v.error().text();
    EXPECT_EQ((*v)["msg"], "line");
    ++lines;
  }
  // Nothing may follow the last newline, and 4 threads with 50 lines each make 200; the debug line
  // must not be among them.
  EXPECT_EQ(start, got.size());
  EXPECT_EQ(lines, 200u);
}

}  // namespace
}  // namespace tovrel::base
