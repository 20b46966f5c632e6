/*
 * Works out how many threads an engine should run from the CPU lists, topology files and cgroup
 * quota files under a root folder. readCPULimits settles the online set first, narrows it by the
 * affinity mask while counting cores, then hands one reading of the cgroup membership text to a v1
 * and a v2 lookup. Each lookup walks from the process's own cgroup up to the mount, and the lower
 * result wins. The parsers answer nullopt for text they cannot use, which ends as "no limit" and
 * not as an error.
 */
#include "agent/internal/provider/host/cpus.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tovrel::provider {

namespace {

constexpr size_t kSmallFile = 64 << 10;
// mountinfo has a line for each mount the process sees, so it gets more room than the short files.
constexpr size_t kMountInfoFile = 1 << 20;
// More CPUs than any computer has: a list naming a larger number is taken as damaged.
constexpr int64_t kCPULimit = 1 << 16;

std::optional<std::string> readSmall(const std::string& path, size_t cap = kSmallFile) {
  auto text = base::readFileBounded(path, cap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// "root" joined with an absolute path.
std::string under(const std::string& root, std::string_view path) {
  // Trailing slashes go first, so that the root "/" becomes empty and "/proc/x" does not turn into
  // "//proc/x".
  std::string joined = base::trimRight(root, "/");
  if (path.empty() || path.front() != '/') joined += "/";
  return joined + std::string(path);
}

// 250000 over 100000 is 2 with a remainder, so 3. Looking at the remainder, not adding period - 1
// to the quota, cannot overflow. The period must not be zero; both callers rule that out.
int64_t wholeCPUs(int64_t quota, int64_t period) { return quota / period + (quota % period != 0 ? 1 : 0); }

// The "<name>:\t<list>" line of a /proc status text.
std::optional<std::set<int>> statusCPUs(std::string_view status) {
  constexpr std::string_view kField = "Cpus_allowed_list:";
  for (const std::string& line : base::split(status, "\n")) {
    if (base::hasPrefix(line, kField)) return parseCPUList(std::string_view(line).substr(kField.size()));
  }
  return std::nullopt;
}

// One CPU's physical core, named so that the threads of one core share the name: the first CPU
// of its sibling list, else its package and core id, else the CPU itself.
std::string coreOf(const std::string& cpuDir, int cpu) {
  const std::string topology = cpuDir + "/cpu" + std::to_string(cpu) + "/topology/";
  if (auto siblings = readSmall(topology + "thread_siblings_list")) {
    // The set is ordered, so CPUs 1 and 9 with the list "1,9" both become "s1". An unusable or
    // empty list falls through to the ids.
    if (auto list = parseCPUList(*siblings); list && !list->empty())
      return "s" + std::to_string(*list->begin());
  }
  auto package = readSmall(topology + "physical_package_id");
  auto core = readSmall(topology + "core_id");
  // Core ids repeat from package to package, so both go into the name. The "c" keeps package 1
  // core 11 apart from package 11 core 1.
  if (package && core) return "p" + base::trimSpace(*package) + "c" + base::trimSpace(*core);
  return "s" + std::to_string(cpu);
}

// The smallest quota from dir up to top (both included; dir lies under top).
std::optional<int> smallestQuotaUpwards(std::string dir, const std::string& top,
                                        std::optional<int> (*quotaIn)(const std::string&)) {
  std::optional<int> smallest;
  for (;;) {
    if (auto limit = quotaIn(dir)) smallest = std::min(smallest.value_or(INT_MAX), *limit);
    // Each round cuts one folder: top/a/b, top/a, top. The walk stops by length alone, which is
    // why dir has to lie under top. A folder without a quota leaves the smallest as it is.
    if (dir.size() <= top.size()) return smallest;
    dir.resize(dir.rfind('/'));
  }
}

std::optional<int> cpuMaxIn(const std::string& dir) {
  auto text = readSmall(dir + "/cpu.max");
  return text ? cpuMaxLimit(*text) : std::nullopt;
}

std::optional<int> cfsQuotaIn(const std::string& dir) {
  auto quota = readSmall(dir + "/cpu.cfs_quota_us");
  auto period = readSmall(dir + "/cpu.cfs_period_us");
  return quota && period ? cfsQuotaLimit(*quota, *period) : std::nullopt;
}

// The cgroup path of the v1 hierarchy that holds the cpu controller: the line
// "<id>:<controllers>:<path>" whose comma-separated controllers name cpu.
std::optional<std::string> cgroupV1CPUPath(std::string_view procSelfCgroup) {
  for (const std::string& line : base::split(procSelfCgroup, "\n")) {
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const auto controllers = base::split(std::string_view(line).substr(first + 1, second - first - 1), ",");
    // Whole names are compared, so a line with only cpuacct or cpuset does not match, nor does the
    // v2 line, whose controller list is empty.
    if (std::find(controllers.begin(), controllers.end(), "cpu") == controllers.end()) continue;
    std::string path = base::trimSpace(std::string_view(line).substr(second + 1));
    if (!path.empty() && path.front() == '/') return path;
  }
  return std::nullopt;
}

// Where the v1 cpu hierarchy is mounted: the mount's root within the hierarchy and its mount
// point, from the mountinfo line of a "cgroup" file system whose options name cpu.
struct Mount {
  std::string root;
  std::string point;
};
std::optional<Mount> cgroupV1CPUMount(std::string_view mountinfo) {
  for (const std::string& line : base::split(mountinfo, "\n")) {
    const std::vector<std::string> fields = base::split(line, " ");
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields before the "-" varies, so the type and the options are found
    // by counting from the dash. This check makes dash[3] and fields[4] exist.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    if (dash[1] != "cgroup") continue;
    const auto options = base::split(dash[3], ",");
    if (std::find(options.begin(), options.end(), "cpu") == options.end()) continue;
    return Mount{fields[3], fields[4]};
  }
  return std::nullopt;
}

std::optional<int> cgroupV1Quota(const std::string& root, std::string_view procSelfCgroup) {
  const auto path = cgroupV1CPUPath(procSelfCgroup);
  if (!path) return std::nullopt;
  const auto mountinfo = readSmall(under(root, "/proc/self/mountinfo"), kMountInfoFile);
  const auto mount = mountinfo ? cgroupV1CPUMount(*mountinfo) : std::nullopt;
  if (!mount) return std::nullopt;
  // The path names the cgroup from the hierarchy's root; the mount shows the part below its own.
  std::string rest = *path;
  if (mount->root != "/") {
    // With the mount root /docker/abc, the path /docker/abc/x leaves "/x" and /docker/abc itself
    // leaves nothing. The added slash keeps /docker/abcd from matching. A cgroup outside the
    // mounted part has no folder here to read.
    if (!(rest == mount->root || base::hasPrefix(rest, mount->root + "/"))) return std::nullopt;
    rest = rest.substr(mount->root.size());
  }
  const std::string top = base::trimRight(under(root, mount->point), "/");
  // Trimming turns a rest of "/" into top itself, so that folder is read once.
  return smallestQuotaUpwards(base::trimRight(top + rest, "/"), top, cfsQuotaIn);
}

std::optional<int> cgroupV2Quota(const std::string& root, std::string_view procSelfCgroup) {
  const auto path = cgroupV2Path(procSelfCgroup);
  if (!path) return std::nullopt;
  const std::string top = under(root, "/sys/fs/cgroup");
  return smallestQuotaUpwards(base::trimRight(top + *path, "/"), top, cpuMaxIn);
}

}  // namespace

std::optional<std::set<int>> parseCPUList(std::string_view list) {
  std::set<int> cpus;
  const std::string text = base::trimSpace(list);
  // Blank text is a valid list of no CPUs, not a damaged one. It returns here because an empty
  // part would fail to parse below.
  if (text.empty()) return cpus;
  for (const std::string& part : base::split(text, ",")) {
    const size_t dash = part.find('-');
    const auto first = base::parseInt64(part.substr(0, dash));
    const auto last = dash == std::string::npos ? first : base::parseInt64(part.substr(dash + 1));
    // One bad part rejects the whole list. The limit is checked before the loop, so "0-99999999"
    // is refused without filling the set; a single number has last equal to first, and overlapping
    // ranges merge in the set.
    if (!first || !last || *first < 0 || *last < *first || *last >= kCPULimit) return std::nullopt;
    for (int64_t cpu = *first; cpu <= *last; ++cpu) cpus.insert(static_cast<int>(cpu));
  }
  return cpus;
}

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
  // The word "max" fails to parse as a number and so ends here as no quota. The period check also
  // guards the division.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // The cap is applied in 64 bits, before the cast could cut off a large count.
  return static_cast<int>(std::min<int64_t>(wholeCPUs(*quota, *period), INT_MAX));
}

std::optional<int> cfsQuotaLimit(std::string_view quota, std::string_view period) {
  const auto q = base::parseInt64(base::trimSpace(quota));
  const auto p = base::parseInt64(base::trimSpace(period));
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<int>(std::min<int64_t>(wholeCPUs(*q, *p), INT_MAX));
}

CPULimits readCPULimits(const std::string& root) {
  const std::string cpuDir = under(root, "/sys/devices/system/cpu");
  auto onlineText = readSmall(cpuDir + "/online");
  std::optional<std::set<int>> online = onlineText ? parseCPUList(*onlineText) : std::nullopt;
  std::optional<std::set<int>> mask;
  // A mask belongs to a thread, and /proc/self shows the main thread's, so the calling thread's
  // file comes first. The first readable file decides, even when it holds no mask line.
  for (const char* status : {"/proc/thread-self/status", "/proc/self/status"}) {
    if (auto text = readSmall(under(root, status))) {
      mask = statusCPUs(*text);
      break;
    }
  }
  // An empty online list counts as unreadable, and the mask then stands in for it. In that case
  // allowed equals online, so only a quota can still limit the process. With neither, the counts
  // stay 0 and engineThreadCount gives nullopt.
  if (online && online->empty()) online.reset();
  if (!online) online = mask;
  CPULimits limits;
  std::set<std::string> cores;
  if (online) {
    limits.online = static_cast<int>(online->size());
    for (int cpu : *online) {
      if (mask && !mask->contains(cpu)) continue;
      ++limits.allowed;
      cores.insert(coreOf(cpuDir, cpu));
    }
  }
  limits.cores = static_cast<int>(cores.size());
  const std::string membership = readSmall(under(root, "/proc/self/cgroup")).value_or("");
  const auto v1 = cgroupV1Quota(root, membership);
  const auto v2 = cgroupV2Quota(root, membership);
  // INT_MAX stands for the side without a quota, so it never wins over a smaller one.
  if (v1 || v2) limits.quota = std::min(v1.value_or(INT_MAX), v2.value_or(INT_MAX));
  return limits;
}

std::optional<int> engineThreadCount(const CPULimits& limits) {
  if (limits.online <= 0 || limits.allowed <= 0) return std::nullopt;
  const bool masked = limits.allowed < limits.online;
  // A quota equal to the online count takes nothing away, so it does not count as a limit.
  const bool quoted = limits.quota && *limits.quota < limits.online;
  if (!masked && !quoted) return std::nullopt;
  // Once anything limits the process, cores are the ceiling, not CPUs: a quota of 12 on 16 CPUs
  // with 8 cores gives 8.
  int threads = limits.cores;
  if (limits.quota) threads = std::min(threads, *limits.quota);
  return std::max(threads, 1);
}

}  // namespace tovrel::provider
