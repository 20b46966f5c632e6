/*
 * Checks which texts count as versions and how valid ones are ordered.
 */
#include "agent/internal/desktopupdate/version.h"

#include <gtest/gtest.h>

namespace tovrel::desktopupdate {
namespace {

TEST(VersionTest, PatternAndOrder) {
  for (const char* ok : {"0.11.14", "0.0.0", "999999.0.1"}) EXPECT_TRUE(validVersion(ok)) << ok;
  for (const char* bad :
       {"0.11", "01.2.3", "1.2.3-1", "0.11.14 ", " 0.11.14", "1234567.0.0", "1..2", "", "a.b.c"})
    EXPECT_FALSE(validVersion(bad)) << bad;

  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // 0.10.0 against 0.9.99 would come out the other way if compared as text. 1.0 against 0.9.9 is
  // false because a two-part text is no version.
  const Case cases[] = {
      {"0.11.15", "0.11.14", true},  {"0.10.0", "0.9.99", true},    {"1.0.0", "0.999999.999999", true},
      {"0.11.14", "0.11.14", false}, {"0.11.13", "0.11.14", false}, {"1.0", "0.9.9", false},
      {"1.0.0", "dev", false},       {"0.9.99", "0.10.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace tovrel::desktopupdate
