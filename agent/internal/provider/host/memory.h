// Host memory from /proc/meminfo and the free space of a file system. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/provider/common/host_types.h"

namespace tovrel::provider {

// Total (MemTotal) and available memory (MemAvailable, else MemFree, else 0; never above the
// total) in bytes. Fails with "open /proc/meminfo: <cause>", a read error (a line of more than
// 65,536 bytes is one) or "/proc/meminfo did not report total memory". The path is for tests.
base::Result<HostMemoryInfo> readLinuxHostMemory(const std::string& path = "/proc/meminfo");

// Bytes that an unprivileged user may still write on the file system holding path; -1 when its
// statistics cannot be read.
int64_t freeDiskBytes(const std::string& path);

}  // namespace tovrel::provider
