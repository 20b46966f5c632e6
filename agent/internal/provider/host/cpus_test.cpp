#include "agent/internal/provider/host/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/internal/base/files.h"

namespace tovrel::provider {
namespace {

TEST(UsableCPUs, CgroupMembership) {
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

TEST(UsableCPUs, QuotaOfCpuMax) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2},
      {"150000 100000\n", 2},         {"50000 100000\n", 1},
      {"400000 100000", 4},           {"1 1000000\n", 1},
      {"100000\n", std::nullopt},     {"", std::nullopt},
      {"-1 100000\n", std::nullopt},  {"200000 0\n", std::nullopt},
      {"abc 100000\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cpuMaxLimit(text), want) << text;
}

// A planted cgroup tree: the smallest quota on the way up to the root wins, never above the
// affinity mask; missing files and "max" mean no quota.
TEST(UsableCPUs, AffinityLoweredByTheQuotasAbove) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int affinity = CPU_COUNT(&set);
  const std::string root = ::testing::TempDir() + "cpus-" + std::to_string(::getpid());
  std::filesystem::create_directories(root + "/user.slice/app.scope");
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  write(root + "/self-cgroup", "0::/user.slice/app.scope\n");
  write(root + "/bare-cgroup", "");

  EXPECT_EQ(usableCPUCount(root, root + "/bare-cgroup"), affinity);
  EXPECT_EQ(usableCPUCount(root, root + "/missing"), affinity);
  EXPECT_EQ(usableCPUCount(root, root + "/self-cgroup"), affinity);  // no cpu.max anywhere
  write(root + "/user.slice/app.scope/cpu.max", "max 100000\n");
  EXPECT_EQ(usableCPUCount(root, root + "/self-cgroup"), affinity);
  write(root + "/user.slice/cpu.max", "100000 100000\n");
  EXPECT_EQ(usableCPUCount(root, root + "/self-cgroup"), 1);
  write(root + "/user.slice/cpu.max", "max 100000\n");
  write(root + "/cpu.max", "1000000000 100000\n");  // far more than there are CPUs
  EXPECT_EQ(usableCPUCount(root, root + "/self-cgroup"), affinity);
  // A thread limited to one CPU, as taskset limits a whole process.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usableCPUCount(root, root + "/self-cgroup"), 1);
  }).join();
  (void)base::removeAll(root);
}

}  // namespace
}  // namespace tovrel::provider
