/*
 * Reads a meminfo-style text file into a map from key to byte count and takes total and available
 * memory from it; separately, it turns file system statistics into a count of free bytes. The read
 * loop cuts raw 8192-byte reads into lines, so a line may span several reads before storeLine
 * parses it. Lines that do not parse are passed over, and the total is the one value whose absence
 * makes the whole call fail.
 */
#include "agent/internal/provider/host/memory.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <string_view>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tovrel::provider {
namespace {

constexpr size_t kMaxLine = 65536;  // line end included

bool isFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isFieldSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isFieldSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Stores one "key number [kB]" line. Lines with fewer than two fields, a bad number or a negative
// one are ignored, so they leave an earlier value in place, while a later good line for the same
// key overwrites it. "MemTotal: 2 kB" and "MemTotal 2 kB" share one entry with the value 2048,
// since a colon at the end is cut off.
void storeLine(std::string_view line, std::map<std::string, int64_t, std::less<>>& values) {
  auto f = fields(line);
  if (f.size() < 2) return;
  auto number = base::parseInt64(f[1]);
  if (!number || *number < 0) return;
  const int64_t multiplier = f.size() >= 3 && f[2] == "kB" ? 1024 : 1;
  // Dividing the limit avoids the overflow that multiplying first would cause; a number too large
  // to scale is dropped like a malformed one.
  if (*number > INT64_MAX / multiplier) return;
  std::string_view key = f[0];
  if (key.ends_with(':')) key.remove_suffix(1);
  values[std::string(key)] = *number * multiplier;
}

int64_t valueOf(const std::map<std::string, int64_t, std::less<>>& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? 0 : it->second;
}

}  // namespace

base::Result<HostMemoryInfo> readLinuxHostMemory(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::failWrap("open /proc/meminfo", base::Error::fromErrno("open", path, errno));

  std::map<std::string, int64_t, std::less<>> values;
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno("read", path, errno));
    if (n == 0) break;
    for (std::string_view chunk(buf, static_cast<size_t>(n)); !chunk.empty();) {
      size_t end = chunk.find('\n');
      size_t take = end == std::string_view::npos ? chunk.size() : end + 1;
      // Checked before the append, so the buffer never grows past the limit even when no line end
      // comes.
      if (line.size() + take > kMaxLine) return base::fail("read " + path + ": line longer than 65536 bytes");
      line.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (end != std::string_view::npos) {
        storeLine(line, values);
        line.clear();
      }
    }
  }
  // The last line may lack a line end and would otherwise be lost.
  if (!line.empty()) storeLine(line, values);

  HostMemoryInfo info;
  info.TotalBytes = valueOf(values, "MemTotal");
  if (info.TotalBytes < 1) return base::fail("/proc/meminfo did not report total memory");
  int64_t available = valueOf(values, "MemAvailable");
  // A missing key reads as 0, so an absent and a zero MemAvailable both lead here. With a total of
  // 8 kB, 9 kB available and 10 kB free, both values exceed the total and the result is 0.
  if (available < 1 || available > info.TotalBytes) available = valueOf(values, "MemFree");
  if (available < 0 || available > info.TotalBytes) available = 0;
  info.AvailableBytes = available;
  return info;
}

int64_t freeDiskBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  // f_bavail counts units of f_frsize; f_bsize stands in where the file system reports no fragment
  // size.
  const unsigned long long blockSize = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const unsigned long long blocks = st.f_bavail;
  // The result saturates at INT64_MAX instead of wrapping; a zero block size skips the division
  // and gives 0.
  if (blockSize != 0 && blocks > static_cast<unsigned long long>(INT64_MAX) / blockSize) return INT64_MAX;
  return static_cast<int64_t>(blocks * blockSize);
}

}  // namespace tovrel::provider
