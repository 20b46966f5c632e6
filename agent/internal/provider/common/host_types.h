// Records of the computer as host inspection reports it: operating system, architecture,
// graphics cards, memory and one live sensor sample. Plain values; copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/internal/base/json.h"

namespace tovrel::provider {

// One graphics card. Every field but vendor is omitted from JSON when empty.
struct GPUDevice {
  std::string Vendor;    // "amd", "nvidia", "intel" or "unknown"
  std::string VendorID;  // PCI vendor id, lower-case hex without "0x"
  std::string DeviceID;  // same form
  std::string Name;      // model name, possibly empty
  std::string Driver;    // bound kernel driver, or the NVIDIA driver version
  std::string Path;
  int64_t VRAMBytes = 0;

  base::json::OJson toJson() const;
  bool operator==(const GPUDevice&) const = default;
};

struct HardwareInfo {
  std::string OS;    // "linux"
  std::string Arch;  // "amd64"
  std::vector<GPUDevice> GPUs;

  bool operator==(const HardwareInfo&) const = default;
};

struct HostMemoryInfo {
  int64_t TotalBytes = 0;
  int64_t AvailableBytes = 0;
  bool operator==(const HostMemoryInfo&) const = default;
};

// One sensor sample, carried in the snapshot as host.sensors.
struct HostSensors {
  int64_t TemperatureC = 0;        // temperature_c
  int64_t UtilizationPercent = 0;  // utilization_percent
  int64_t MemoryUsedBytes = 0;     // memory_used_bytes, omitted when zero

  base::json::OJson toJson() const;
  bool operator==(const HostSensors&) const = default;
};

}  // namespace tovrel::provider
