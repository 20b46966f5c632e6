/*
 * Checks that writing and reading RFC 3339 times agree for instants before, at and after 1970,
 * then reads offsets, overlong fractions and malformed texts. The last part changes the time zone
 * of the whole process and puts it back afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "agent/internal/base/text.h"

namespace tovrel::base {
namespace {

using namespace std::chrono;

TEST(TextTest, Rfc3339) {
  using Tp = system_clock::time_point;
  struct Case {
    Tp t;
    const char* text;
  } cases[] = {
      {Tp(), "1970-01-01T00:00:00Z"},
      {Tp(milliseconds(1500)), "1970-01-01T00:00:01.5Z"},
      {Tp(nanoseconds(123456789)), "1970-01-01T00:00:00.123456789Z"},
      {Tp(nanoseconds(-1)), "1969-12-31T23:59:59.999999999Z"},
      {Tp(seconds(1709210096) + microseconds(1)), "2024-02-29T12:34:56.000001Z"},
      {Tp(seconds(4102444799)), "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatRFC3339Nano(c.t), c.text);
    EXPECT_EQ(parseRFC3339(c.text), c.t);
  }
  EXPECT_EQ(parseRFC3339("2024-02-29T14:34:56.000001+02:00"), Tp(seconds(1709210096) + microseconds(1)));
  EXPECT_EQ(parseRFC3339("1970-01-01T00:00:00-01:30"), Tp(minutes(90)));
  EXPECT_EQ(parseRFC3339("1970-01-01T00:00:00.1234567891Z"), Tp(nanoseconds(123456789)));
  for (const char* bad :
       {"", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
        "2024-01-01 00:00:00Z", "2024-01-01T00:00:00z", "2024-01-01T00:00:00", "2024-01-01T00:00:00Zx",
        "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0200", "2024-13-01T00:00:00Z", "24-01-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRFC3339(bad));
  }

  const char* oldTz = std::getenv("TZ");
  // Copied because the setenv below may overwrite or free what getenv returned.
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "XYZ-05:30", 1);
  ::tzset();
  // POSIX TZ offsets are positive west of Greenwich, so XYZ-05:30 lies 5:30 ahead of UTC.
  EXPECT_EQ(formatRFC3339Nano(Tp(milliseconds(10)), false), "1970-01-01T05:30:00.01+05:30");
  // An unset TZ differs from an empty one, so it is removed rather than set to "".
  if (oldTz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace tovrel::base
