// The CPUs this process may run on: its affinity mask, lowered by the CPU quota (cpu.max) of its
// cgroup v2 and of that cgroup's parents. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrel::provider {

// The cgroup v2 path ("/user.slice/...") in the text of /proc/self/cgroup: its "0::" line;
// nullopt without one (cgroup v1 only).
std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup);

// The whole CPUs that a cpu.max text ("<quota> <period>") allows, the quota divided by the period
// and rounded up; nullopt for "max" (no quota) or a text that is not such a pair.
std::optional<int> cpuMaxLimit(std::string_view cpuMax);

// The CPUs this process may use: the count of its affinity mask (the machine's online CPUs when
// that cannot be read), lowered to the smallest quota of its cgroup and the cgroups above it
// under cgroupRoot. Missing or unreadable files mean no quota. At least 1.
int usableCPUCount(const std::string& cgroupRoot = "/sys/fs/cgroup",
                   const std::string& procSelfCgroup = "/proc/self/cgroup");

}  // namespace tovrel::provider
