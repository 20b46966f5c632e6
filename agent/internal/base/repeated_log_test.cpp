/*
 * Checks RepeatedLog with a clock moved by hand and a logger that writes into a pipe. linesOf
 * reads the JSON lines back and drops their time and level, and the test compares the rest in
 * order.
 */
#include "agent/internal/base/repeated_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"

namespace tovrel::base {
namespace {

// The lines written, each without its time: "msg" and the attributes.
std::vector<std::string> linesOf(const UniqueFd& readEnd) {
  std::string all(size_t{64} * 1024, '\0');
  // One read, not a loop: the test still holds the write end open, so a second read on the drained
  // pipe would block.
  const ssize_t got = ::read(readEnd.get(), all.data(), all.size());
  all.resize(got > 0 ? static_cast<size_t>(got) : 0);
  std::vector<std::string> lines;
  for (const std::string& line : split(all, "\n")) {
    if (line.empty()) continue;
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed) << line;
    if (!parsed) continue;
    EXPECT_EQ((*parsed)["level"], "WARN");
    parsed->erase("time");
    parsed->erase("level");
    lines.push_back(parsed->dump());
  }
  return lines;
}

TEST(RepeatedLog, OnceThenOncePerIntervalWithTheCount) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const Clock::time_point start{};
  Clock::time_point now = start;
  {
    RepeatedLog log(Logger::create(writeEnd.get()), std::chrono::minutes(1), [&] { return now; });
    log.warn("busy", {{"n", 1}});
    // The 4999 repeats end at 49.99 s, inside the interval, so none of them writes a line.
    for (int n = 2; n <= 5000; ++n) {
      now += std::chrono::milliseconds(10);
      log.warn("busy", {{"n", n}});
    }
    log.warn("other");  // a message of its own is written at once
    // At exactly one minute the gap is no longer less than the interval, so the next "busy" is
    // written, with 1 + 4999 = 5000.
    now = start + std::chrono::minutes(1);
    log.warn("busy", {{"n", 5001}});
    now += std::chrono::seconds(30);
    log.warn("busy", {{"n", 5002}});
    log.warn("busy", {{"n", 5003}});
    now += std::chrono::minutes(5);
    log.warn("other");  // after a quiet interval: as the first time
    // Held back until the destructor, where a count of 1 gets no "repeated"; "busy" sorts first in
    // the map and so comes out before it.
    log.warn("other");
  }  // what is untold is written at the end
  EXPECT_EQ(linesOf(readEnd), (std::vector<std::string>{
                                  R"({"msg":"busy","n":1})",
                                  R"({"msg":"other"})",
                                  R"({"msg":"busy","n":5001,"repeated":5000})",
                                  R"({"msg":"other"})",
                                  R"({"msg":"busy","n":5003,"repeated":2})",
                                  R"({"msg":"other"})",
                              }));
}

}  // namespace
}  // namespace tovrel::base
