#include "agent/internal/provider/common/host_types.h"

namespace tovrel::provider {

using base::json::OJson;
using base::json::putOmitEmpty;

OJson GPUDevice::toJson() const {
  OJson o = OJson::object();
  o["vendor"] = Vendor;
  putOmitEmpty(o, "vendor_id", VendorID);
  putOmitEmpty(o, "device_id", DeviceID);
  putOmitEmpty(o, "name", Name);
  putOmitEmpty(o, "driver", Driver);
  putOmitEmpty(o, "path", Path);
  putOmitEmpty(o, "vram_bytes", VRAMBytes);
  return o;
}

OJson HardwareInfo::toJson() const {
  OJson o = OJson::object();
  o["os"] = OS;
  o["arch"] = Arch;
  OJson gpus = OJson::array();
  for (const auto& g : GPUs) gpus.push_back(g.toJson());
  o["gpus"] = std::move(gpus);
  return o;
}

OJson HostSensors::toJson() const {
  OJson o = OJson::object();
  o["temperature_c"] = TemperatureC;
  o["utilization_percent"] = UtilizationPercent;
  putOmitEmpty(o, "memory_used_bytes", MemoryUsedBytes);
  return o;
}

}  // namespace tovrel::provider
