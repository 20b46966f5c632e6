#include "agent/internal/provider/host/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tovrel::provider {

namespace {

constexpr size_t kSmallFile = 64 << 10;

// The count of this process's affinity mask; 0 when it cannot be read.
int affinityCount() {
  // The fixed cpu_set_t holds 1,024 CPUs; a larger machine needs a larger mask.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int r = ::sched_getaffinity(0, size, set);
    const int err = errno;
    const int count = r == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (r == 0 || err != EINVAL) return count;
  }
  return 0;
}

}  // namespace

std::optional<std::string> cgroupV2Path(std::string_view procSelfCgroup) {
  for (const std::string& line : base::split(procSelfCgroup, "\n")) {
    if (!base::hasPrefix(line, "0::")) continue;
    std::string path = base::trimSpace(std::string_view(line).substr(3));
    if (!path.empty() && path.front() == '/') return path;
  }
  return std::nullopt;
}

std::optional<int> cpuMaxLimit(std::string_view cpuMax) {
  const std::vector<std::string> fields = base::split(base::trimSpace(cpuMax), " ");
  if (fields.size() != 2) return std::nullopt;
  const auto quota = base::parseInt64(fields[0]);
  const auto period = base::parseInt64(fields[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const int64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<int>(std::min<int64_t>(whole, INT_MAX));
}

int usableCPUCount(const std::string& cgroupRoot, const std::string& procSelfCgroup) {
  int count = affinityCount();
  if (count <= 0) count = static_cast<int>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  const auto membership = base::readFileBounded(procSelfCgroup, kSmallFile);
  const auto path = membership ? cgroupV2Path(*membership) : std::nullopt;
  if (!path) return count;
  // The quota of every cgroup from this one up to the root limits this process.
  std::vector<std::string> parts;
  for (const std::string& part : base::split(*path, "/")) {
    if (!part.empty()) parts.push_back(part);
  }
  for (size_t depth = parts.size() + 1; depth-- > 0;) {
    std::string dir = cgroupRoot;
    for (size_t i = 0; i < depth; ++i) dir += "/" + parts[i];
    const auto text = base::readFileBounded(dir + "/cpu.max", kSmallFile);
    if (!text) continue;
    if (auto limit = cpuMaxLimit(*text)) count = std::min(count, *limit);
  }
  return std::max(count, 1);
}

}  // namespace tovrel::provider
