/*
 * Checks the text parsers with tables, then the thread count against a planted folder tree, and at
 * last the same reading on the running system. The planted Computer starts with no limit at all,
 * and each case changes a few of its files before engineThreadCount reads the tree's root. The
 * expected numbers therefore cover the whole path from file text to thread count.
 */
#include "agent/internal/provider/host/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "agent/internal/provider/host/fixture_tree_test.h"
#include "agent/internal/testing/cpu_affinity.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;

TEST(CPULimitsTest, CPUList) {
  // A blank list must come back as an empty set, while the malformed ones come back as nullopt.
  // The last range goes past the parser's CPU limit.
  const std::pair<const char*, std::optional<std::set<int>>> cases[] = {
      {"0-3,8,10-11\n", std::set<int>{0, 1, 2, 3, 8, 10, 11}},
      {"5", std::set<int>{5}},
      {"\n", std::set<int>{}},
      {"3-1", std::nullopt},
      {"0-", std::nullopt},
      {"a", std::nullopt},
      {"0,,1", std::nullopt},
      {"0-99999999", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseCPUList(text), want) << text;
}

TEST(CPULimitsTest, CgroupV2Membership) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"0::/user.slice/user-1000.slice/app.scope\n", "/user.slice/user-1000.slice/app.scope"},
      {"12:cpu,cpuacct:/docker/abc\n0::/system.slice/tovrel.service\n", "/system.slice/tovrel.service"},
      {"0::/\n", "/"},
      {"12:cpu,cpuacct:/docker/abc\n1:name=systemd:/x\n", std::nullopt},  // cgroup v1 only
      {"", std::nullopt},
      {"0::\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cgroupV2Path(text), want) << text;
}

TEST(CPULimitsTest, Quotas) {
  // 150000 over 100000 is one and a half CPUs and rounds up to 2; 1 over 1000000 still gives 1.
  const std::pair<const char*, std::optional<int>> cpuMax[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},
      {"150000 100000\n", 2},         {"50000 100000\n", 1},
      {"400000 100000", 4},           {"1 1000000\n", 1},
      {"100000\n", std::nullopt},     {"", std::nullopt},
      {"-1 100000\n", std::nullopt},  {"200000 0\n", std::nullopt},
      {"abc 100000\n", std::nullopt},
  };
  for (const auto& [text, want] : cpuMax) EXPECT_EQ(cpuMaxLimit(text), want) << text;
  const std::tuple<const char*, const char*, std::optional<int>> cfs[] = {
      {"250000\n", "100000\n", 3},    {"100000\n", "100000\n", 1},       {"-1\n", "100000\n", std::nullopt},
      {"", "100000\n", std::nullopt}, {"200000\n", "0\n", std::nullopt},
  };
  for (const auto& [quota, period, want] : cfs) EXPECT_EQ(cfsQuotaLimit(quota, period), want) << quota;
}

// A planted computer: 8 cores of 2 threads each (CPU n and n+8 share a core), the v1 cpu
// hierarchy mounted at sys/fs/cgroup/cpu,cpuacct and v2 at sys/fs/cgroup, the agent in
// agent.slice of both.
struct Computer {
  // This is the state that every case starts from: all 16 CPUs allowed and no quota file anywhere.
  Computer() {
    tree.write("sys/devices/system/cpu/online", "0-15\n");
    for (int cpu = 0; cpu < 16; ++cpu) {
      // CPU 11 gives first 3 and the list "3,11", the same text that CPU 3 gets.
      const int first = cpu % 8;
      tree.write(topology(cpu) + "thread_siblings_list",
                 std::to_string(first) + "," + std::to_string(first + 8) + "\n");
    }
    allowed("0-15");
    // Only the first line names the cpu controller. The systemd line is there to be passed over,
    // and the "0::" line serves the v2 lookup.
    tree.write("proc/self/cgroup", "4:cpu,cpuacct:/agent.slice\n1:name=systemd:/x\n0::/agent.slice\n");
    // The cgroup2 line comes first and has to be skipped by its type when the v1 mount is looked
    // up.
    tree.write("proc/self/mountinfo",
               "31 22 0:28 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n"
               "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n");
  }
  static std::string topology(int cpu) {
    return "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
  }
  // The lines around the list have similar names, so the parser has to pick the right one. Cases
  // call this again to narrow the mask.
  void allowed(const std::string& list) const {
    tree.write("proc/thread-self/status", "Name:\ttovrel-agent\nCpus_allowed:\tffff\nCpus_allowed_list:\t" +
                                              list + "\nMems_allowed_list:\t0\n");
  }
  // An empty dir means the mount point itself, the top of the upward walk. The period is fixed, so
  // a quota of 250000 stands for 2.5 CPUs.
  void v1Quota(const std::string& dir, const std::string& quota) const {
    tree.write("sys/fs/cgroup/cpu,cpuacct" + dir + "/cpu.cfs_quota_us", quota + "\n");
    tree.write("sys/fs/cgroup/cpu,cpuacct" + dir + "/cpu.cfs_period_us", "100000\n");
  }
  // Here max is the whole text of cpu.max, quota and period together, unlike the bare quota that
  // v1Quota takes.
  void v2Quota(const std::string& dir, const std::string& max) const {
    tree.write("sys/fs/cgroup" + dir + "/cpu.max", max + "\n");
  }

  FixtureTree tree;
};

TEST(EngineThreadsTest, CountFollowsTheLimits) {
  struct Case {
    const char* name;
    std::function<void(Computer&)> plant;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"16 threads of 8 cores all allowed, no quota: the engine's own choice", [](Computer&) {},
       std::nullopt},
      {"quotas of -1 and max are none",
       [](Computer& c) {
         c.v1Quota("/agent.slice", "-1");
         c.v2Quota("/agent.slice", "max 100000");
       },
       std::nullopt},
      {"a quota of every CPU limits nothing", [](Computer& c) { c.v1Quota("/agent.slice", "1600000"); },
       std::nullopt},
      {"4 allowed CPUs, the threads of 2 cores", [](Computer& c) { c.allowed("0-1,8-9"); }, 2},
      {"4 allowed CPUs on 4 cores", [](Computer& c) { c.allowed("0-3"); }, 4},
      {"one allowed CPU", [](Computer& c) { c.allowed("8"); }, 1},
      {"v1 quota 250000/100000", [](Computer& c) { c.v1Quota("/agent.slice", "250000"); }, 3},
      {"a quota above the cores gives the cores", [](Computer& c) { c.v1Quota("/agent.slice", "1200000"); },
       8},
      {"v1 quota of a parent cgroup", [](Computer& c) { c.v1Quota("", "200000"); }, 2},
      {"v2 lower than v1",
       [](Computer& c) {
         // v1 allows 4 CPUs and v2 one and a half, rounded up to 2, so the v2 side decides.
         c.v1Quota("/agent.slice", "400000");
         c.v2Quota("/agent.slice", "150000 100000");
       },
       2},
      {"v1 lower than v2",
       [](Computer& c) {
         c.v1Quota("/agent.slice", "100000");
         c.v2Quota("/agent.slice", "300000 100000");
       },
       1},
      {"mask and quota: the lower",
       [](Computer& c) {
         // These 12 CPUs are both threads of cores 0 to 5, so the mask alone would give 6. The
         // quota of 5 sits at the top of the v2 tree and is reached by walking up from
         // agent.slice.
         c.allowed("0-5,8-13");
         c.v2Quota("", "500000 100000");
       },
       5},
      {"a tiny quota still gives one thread", [](Computer& c) { c.v1Quota("/agent.slice", "1000"); }, 1},
      {"cores by package and core id",
       [](Computer& c) {
         c.allowed("0-3");
         for (int cpu = 0; cpu < 4; ++cpu) {
           // The sibling lists have to go, since they take precedence and would make these four
           // CPUs four cores. The ids then name p0c0 twice and p0c1 twice, hence 2.
           std::filesystem::remove(c.tree.path(Computer::topology(cpu) + "thread_siblings_list"));
           c.tree.write(Computer::topology(cpu) + "physical_package_id", "0\n");
           c.tree.write(Computer::topology(cpu) + "core_id", std::to_string(cpu / 2) + "\n");
         }
       },
       2},
      {"a v1 mount of a part of the hierarchy",
       [](Computer& c) {
         // The membership path equals the mount's root, so nothing is left of it and the quota is
         // read at the mount point. There is no "0::" line, which leaves v2 out.
         c.tree.write("proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n");
         c.tree.write(
             "proc/self/mountinfo",
             "32 31 0:29 /docker/abc /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpuacct,cpu\n");
         c.tree.write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n");
         c.tree.write("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
       },
       3},
      {"no mask readable: every online CPU",
       [](Computer& c) {
         // The tree has no proc/self/status either, so no mask is found and all 16 CPUs count as
         // allowed. The quota of 4 is then below the 8 cores.
         std::filesystem::remove(c.tree.path("proc/thread-self/status"));
         c.v1Quota("/agent.slice", "400000");
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case keeps the files planted by one from reaching the next.
    Computer computer;
    c.plant(computer);
    EXPECT_EQ(engineThreadCount(computer.tree.root()), c.want);
  }
}

// On the running system: the calling thread's mask counts, which a child started from it inherits.
TEST(EngineThreadsTest, ReadsTheRunningSystem) {
  const CPULimits limits = readCPULimits();
  EXPECT_EQ(limits.online, ::sysconf(_SC_NPROCESSORS_ONLN));
  cpu_set_t set;
  // Pid 0 means the calling thread, the same one whose mask readCPULimits has just read.
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(limits.allowed, CPU_COUNT(&set));
  // The mask is narrowed on a thread of its own, so the test's thread keeps its CPUs. Joining at
  // once keeps the captured limits alive while the thread uses them.
  std::thread([&] {
    ASSERT_TRUE(testing::limitThreadToCPUs(1));
    EXPECT_EQ(readCPULimits().allowed, 1);
    // On a computer with one CPU online, a mask of one CPU takes nothing away, and the count would
    // be nullopt instead of 1.
    if (limits.online > 1) {
      EXPECT_EQ(engineThreadCount(), 1);
    }
  }).join();
}

}  // namespace
}  // namespace tovrel::provider
