/*
 * Maps the host records to JSON through constant field tables that the two toJson methods hand to
 * the encoder. The tables set the JSON names and decide which empty values are left out.
 */
#include "agent/internal/provider/common/host_types.h"

#include "agent/internal/base/json_record.h"

namespace tovrel::provider {

namespace json = base::json;
using json::Empty;
using json::field;

namespace {

constexpr auto kWrittenOnly = json::Unknown::kRefuse;  // these records are written, never read

// Only vendor is written unconditionally: a card with Vendor "unknown" and nothing else gives
// {"vendor":"unknown"}.
constexpr auto kGPUDevice = json::record<GPUDevice>(
    "GPUDevice", kWrittenOnly, field("vendor", &GPUDevice::Vendor),
    field("vendor_id", &GPUDevice::VendorID, Empty::kOmitted),
    field("device_id", &GPUDevice::DeviceID, Empty::kOmitted),
    field("name", &GPUDevice::Name, Empty::kOmitted), field("driver", &GPUDevice::Driver, Empty::kOmitted),
    field("path", &GPUDevice::Path, Empty::kOmitted),
    field("vram_bytes", &GPUDevice::VRAMBytes, Empty::kOmitted));

// Temperature and utilization are written even at zero, so an idle card still reports 0 percent. A
// zero memory figure disappears instead, so a reader cannot tell it from an absent one.
constexpr auto kHostSensors =
    json::record<HostSensors>("HostSensors", kWrittenOnly, field("temperature_c", &HostSensors::TemperatureC),
                              field("utilization_percent", &HostSensors::UtilizationPercent),
                              field("memory_used_bytes", &HostSensors::MemoryUsedBytes, Empty::kOmitted));

}  // namespace

json::OJson GPUDevice::toJson() const { return json::encode(*this, kGPUDevice); }
json::OJson HostSensors::toJson() const { return json::encode(*this, kHostSensors); }

}  // namespace tovrel::provider
