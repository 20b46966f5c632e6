// Live readings of the graphics card that runs the model: temperature, busy percentage and
// memory in use, from nvidia-smi for NVIDIA cards and from the DRM hardware-monitoring files for
// AMD and Intel cards. The controller's sensor task calls SampleSensors every few seconds and
// writes the result into the snapshot when it changed. Stateless; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/provider/common/host_types.h"

namespace tovrel::provider {

// Where the readers look; the defaults are the running system's.
struct SensorSources {
  std::string drmRoot = "/sys/class/drm";
  std::optional<std::string> searchPath;  // for nvidia-smi; nullopt: PATH
  std::chrono::milliseconds nvidiaSmiLimit{3000};
};

// What the sensor task copies from the settings and the controller, and only when the engine's
// device name does not tell the vendor (under the controller's field lock).
struct SensorSettings {
  std::string compute;          // the settings' compute choice
  HardwareInfo hardware;        // the controller's copy
  std::string preferredVendor;  // the engine devices' preferred vendor for that hardware
};

// One sample's view of the snapshot.
struct SensorInputs {
  std::string phase;         // runtime phase
  std::string engine;        // runtime engine
  std::string deviceVendor;  // vendor word named by the runtime engine_device, or ""
  std::function<SensorSettings()> settings;
};

// The vendor word whose sensors to read ("nvidia", "amd", "intel"), or "" for none.
std::string sensorVendor(const SensorInputs& inputs);

// The sample for the snapshot's host.sensors: a reading while the runtime is "loading" or
// "serving" and a vendor is known, nullopt otherwise or when reading fails.
std::optional<HostSensors> SampleSensors(const base::Context& ctx, const SensorInputs& inputs,
                                         const SensorSources& sources = {});

// "nvidia" through nvidia-smi, "amd" and "intel" from the DRM files; nullopt for other words.
std::optional<HostSensors> ReadGPUSensors(const base::Context& ctx, std::string_view vendor,
                                          const SensorSources& sources = {});
std::optional<HostSensors> readNVIDIASensors(const base::Context& ctx, const SensorSources& sources = {});
// The first card of nvidia-smi's "temperature, utilization, memory MiB" lines.
std::optional<HostSensors> parseNVIDIASensors(std::string_view output);
std::optional<HostSensors> readDRMSensors(const std::string& root, std::string_view vendor);

}  // namespace tovrel::provider
