/*
 * Writes small meminfo texts into a temporary fixture tree and checks the totals, the fallbacks
 * and the error texts that the reader gives for them. One test reads the running system's own file
 * instead, and the last covers free disk space.
 */
#include "agent/internal/provider/host/memory.h"

#include <gtest/gtest.h>

#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;

// The last case mixes several rules: the second MemTotal replaces the first although it has no
// colon, giving 2 * 1024 = 2048, the unusable MemFree lines and the lone word are skipped, and the
// last line counts without a line end. In the case before it, "MB" is not a known unit, so 40
// stays 40.
TEST(HostMemoryTest, ReadsTotalAndAvailable) {
  struct Case {
    const char* name;
    std::string meminfo;
    int64_t total, available;
  } cases[] = {
      {"only a total", "MemTotal:       16318412 kB\n", 16710053888, 0},
      {"available present", "MemTotal: 4 kB\nMemFree: 1 kB\nMemAvailable: 3 kB\n", 4096, 3072},
      {"zero available falls back to free", "MemTotal: 4096 kB\nMemAvailable: 0 kB\nMemFree: 1024 kB\n",
       4194304, 1048576},
      {"available above total falls back to free", "MemTotal: 8 kB\nMemAvailable: 9 kB\nMemFree: 2 kB\n",
       8192, 2048},
      {"free above total too gives zero", "MemTotal: 8 kB\nMemAvailable: 9 kB\nMemFree: 10 kB\n", 8192, 0},
      {"values without unit are not scaled", "MemTotal 100\nMemAvailable 40 MB\n", 100, 40},
      {"key without colon, later lines win, junk passed over",
       "MemTotal: 1 kB\nMemTotal 2 kB\nMemFree: -5 kB\nMemFree: x kB\nlonely\n\nMemAvailable: 1 kB", 2048,
       1024},
  };
  FixtureTree tree;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = readLinuxHostMemory(tree.write("meminfo", c.meminfo));
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->TotalBytes, c.total);
    EXPECT_EQ(info->AvailableBytes, c.available);
  }
}

TEST(HostMemoryTest, Failures) {
  FixtureTree tree;
  // Nothing has been written to the tree yet, so the open fails. The message names /proc/meminfo
  // although another path was given.
  auto missing = readLinuxHostMemory(tree.path("meminfo"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open /proc/meminfo: ")) << missing.error().text();
  EXPECT_TRUE(missing.error().isNotExist());

  // An empty file, a missing total and a total of zero all end in the same error.
  for (const char* content : {"", "MemFree: 10 kB\n", "MemTotal: 0 kB\n"}) {
    SCOPED_TRACE(content);
    auto none = readLinuxHostMemory(tree.write("meminfo", content));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "/proc/meminfo did not report total memory");
  }

  // A line may hold 65,536 bytes with its line end; one byte more is a read error.
  std::string fits = "MemTotal: 1 kB\nPad: " + std::string(65536 - 6, 'x') + "\n";
  // "Pad: " is 5 bytes and the line end 1, so 65530 times "x" makes exactly 65536.
  EXPECT_TRUE(readLinuxHostMemory(tree.write("meminfo", fits)));
  // Here 5 + 65531 + 1 = 65537 bytes. The valid MemTotal line before it does not rescue the call.
  std::string tooLong = "MemTotal: 1 kB\nPad: " + std::string(65536 - 5, 'x') + "\n";
  auto failed = readLinuxHostMemory(tree.write("meminfo", tooLong));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("line longer than 65536 bytes"), std::string::npos);
}

// Uses the default path, so it needs a Linux system; it checks relations, not fixed amounts.
TEST(HostMemoryTest, ThisMachine) {
  auto info = readLinuxHostMemory();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_GT(info->TotalBytes, 0);
  EXPECT_LE(info->AvailableBytes, info->TotalBytes);
}

TEST(FreeDiskBytesTest, ExistingAndMissingFolders) {
  FixtureTree tree;
  // A full disk gives 0, which stays distinct from the -1 for a failure.
  EXPECT_GE(freeDiskBytes(tree.root()), 0);
  EXPECT_EQ(freeDiskBytes(tree.path("missing/folder")), -1);
}

}  // namespace
}  // namespace tovrel::provider
