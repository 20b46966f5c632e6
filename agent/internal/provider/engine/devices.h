// Engine devices and the compute choice: which engine build variants a compute setting allows,
// the accelerator probe of an installed build, the devices that llama-server lists, the device
// to run on, the note when the engine cannot see this computer's preferred card, the cached
// list in engine-devices.json, the host status's device rows and the engine's extra
// environment. Functions keep no state and are safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/common/host_types.h"
#include "agent/internal/provider/controlproto/snapshot.h"
#include "agent/internal/provider/engine/installer.h"

namespace tovrel::provider {

// Time a "--list-devices" run (device listing or accelerator probe) may take.
inline constexpr std::chrono::seconds kEngineDeviceProbeTimeout{20};
// engine-devices.json in the state directory; more entries than this count as none.
inline constexpr std::string_view kEngineDevicesFile = "engine-devices.json";
inline constexpr size_t kMaxCachedEngineDevices = 16;
inline constexpr size_t kMaxHostDeviceRows = 8;
inline constexpr size_t kMaxHostDeviceNameBytes = 160;

// Engine build variants that a compute choice allows, in order ("nvidia": cuda, vulkan; "amd":
// rocm, vulkan; "intel": sycl, vulkan; "cpu": cpu); none for anything else.
std::vector<std::string> ComputeCandidates(std::string_view compute);
// "amd", "intel" and "nvidia" map to themselves, anything else to "".
std::string computeVendor(std::string_view word);

// "nvidia" (nvidia, geforce, quadro), else "intel", else "amd" (amd, radeon), else "";
// letter case ignored.
std::string vendorInName(std::string_view name);

// One device as llama-server lists it; also one element of engine-devices.json.
struct EngineDevice {
  std::string ID;          // id: letters then digits, e.g. "Vulkan0"; the value of --device
  std::string Name;        // name: the device's description
  int64_t TotalBytes = 0;  // total_bytes, omitted when 0
  int64_t FreeBytes = 0;   // free_bytes, omitted when 0

  std::string Vendor() const { return vendorInName(Name); }
  bool operator==(const EngineDevice&) const = default;
};

// Marks "the engine does not see the chosen graphics card" in an error chain (Error::is).
const std::shared_ptr<const base::ErrorPayload>& errEngineDeviceUnseen();
// That error wrapped with a vendor word or compute choice: "<text> (<word>)".
base::Error engineDeviceUnseen(std::string_view word);

// The device lines of "--list-devices" output, in output order; CPU devices and other lines
// are skipped.
std::vector<EngineDevice> ParseEngineDevices(std::string_view output);

// Runs the profile's probe of an installed build and checks its output for a proof word. No
// error when the profile asks for no probe or names no proof words.
base::Status ProbeBackend(const base::Context& ctx, const InstalledBackend& installed);
// The check of that probe's output: a proof word of the profile in it (letter case ignored),
// else "backend profile %q did not detect its accelerator", with the first line that tells of
// a failure.
base::Status checkAcceleratorProof(std::string_view output, const InstalledBackend& installed);

// The devices an installed build sees ("--list-devices"); empty when the run fails in any way.
std::vector<EngineDevice> ListEngineDevices(const base::Context& ctx, const InstalledBackend& installed);

// Writes a non-empty list to <stateDirectory>/engine-devices.json in place (mode 0600);
// failures are ignored.
void saveEngineDevices(const std::string& stateDirectory, const std::vector<EngineDevice>& devices);
// The cached list; empty when the file is missing, unreadable, malformed or too long.
std::vector<EngineDevice> loadEngineDevices(const std::string& stateDirectory);

// On Linux: the card has no driver bound, or it is an NVIDIA card on nouveau.
bool driverMissing(std::string_view os, const GPUDevice& card);
// The vendor of the first driven NVIDIA card, else of the first driven AMD card, else "".
std::string preferredVendor(const HardwareInfo& hardware);

// The device to run on for a compute choice: for a vendor choice the listed device of that
// vendor with the most memory (engineDeviceUnseen when none); otherwise, with two or more
// devices listed and not "cpu", the first device of the preferred vendor. An empty ID means the
// engine picks its own device.
base::Result<EngineDevice> ResolveEngineDevice(const std::vector<EngineDevice>& devices,
                                               std::string_view compute, const HardwareInfo& hardware);

// Explains, for the automatic choice, why the engine may not use this computer's preferred
// card; "" when there is nothing to say.
std::string unseenCardNote(const std::vector<EngineDevice>& devices, std::string_view compute,
                           const HardwareInfo& hardware);

// The host status's device rows: one per vendor in the order of detection, named and sized
// from the engine's devices where they tell more; at most kMaxHostDeviceRows.
std::vector<HostDevice> hostDevices(const HardwareInfo& hardware, const std::vector<EngineDevice>& devices);

// The environment map for the engine: the installed build's, plus
// GGML_VK_DISABLE_HOST_VISIBLE_VIDMEM=1 for the Vulkan build on an NVIDIA device with driver
// 610.57.04 unless the map or the inherited environment already names that variable.
std::map<std::string, std::string> managedBackendEnvironment(const HardwareInfo& hardware,
                                                             const InstalledBackend& installed,
                                                             const EngineDevice& device,
                                                             const std::vector<EngineDevice>& devices);
// The same over a given inherited environment ("NAME=value" entries).
std::map<std::string, std::string> managedBackendEnvironment(const HardwareInfo& hardware,
                                                             const InstalledBackend& installed,
                                                             const EngineDevice& device,
                                                             const std::vector<EngineDevice>& devices,
                                                             const std::vector<std::string>& inherited);

}  // namespace tovrel::provider
