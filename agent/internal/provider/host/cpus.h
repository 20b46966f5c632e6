// How many threads the engine should run where this process may not use the whole computer: the
// CPUs its affinity mask allows, their physical cores, and the CPU quota of its cgroup (v2's
// cpu.max, v1's cpu.cfs_quota_us over cpu.cfs_period_us) and of the cgroups above it. Every file
// is read under a root folder, "/" on the running system, so that a test can plant a tree.
// Stateless; thread-safe.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tovrel::provider {

// The CPUs of a kernel CPU list ("0-3,8,10-11"); nullopt when the text is not such a list.
std::optional<std::set<int>> parseCPUList(std::string_view list);

// The cgroup v2 path ("/user.slice/...") in the text of /proc/self/cgroup: its "0::" line;
// nullopt without one (cgroup v1 only).
std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup);

// The whole CPUs that a cpu.max text ("<quota> <period>") allows, the quota divided by the period
// and rounded up; nullopt for "max" (no quota) or a text that is not such a pair.
std::optional<int> cpuMaxLimit(std::string_view cpuMax);

// The same for cgroup v1's two files, cpu.cfs_quota_us and cpu.cfs_period_us; a quota of -1 is
// none.
std::optional<int> cfsQuotaLimit(std::string_view quota, std::string_view period);

// What limits this process's CPUs.
struct CPULimits {
  int online = 0;            // CPUs online
  int allowed = 0;           // of those, the CPUs of the calling thread's affinity mask
  int cores = 0;             // the distinct physical cores among the allowed CPUs
  std::optional<int> quota;  // whole CPUs of the smallest quota on the way up to the root
};

// Reads the limits under root: proc/thread-self/status (the calling thread's mask, which a child
// started from it inherits), sys/devices/system/cpu (online and each CPU's topology),
// proc/self/cgroup, proc/self/mountinfo (where the v1 cpu hierarchy is mounted) and the cgroup
// files. Without a readable mask every online CPU is allowed; without a CPU's topology the CPU is
// a core of its own; missing or unreadable quota files mean no quota.
CPULimits readCPULimits(const std::string& root = "/");

// The engine's thread count: nullopt when nothing limits this process (every online CPU allowed
// and no quota below their number), for the engine's own default then fits the computer best;
// otherwise the allowed physical cores, lowered to the quota, at least 1.
std::optional<int> engineThreadCount(const CPULimits& limits);
inline std::optional<int> engineThreadCount(const std::string& root = "/") {
  return engineThreadCount(readCPULimits(root));
}

}  // namespace tovrel::provider
