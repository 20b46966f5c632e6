// What an engine build prints: "--list-devices" (the devices, then kept in engine-devices.json),
// "--version", and the accelerator probe's output; and the device cache file as read back.
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "agent/internal/base/text.h"
#include "agent/internal/provider/engine/devices.h"
#include "agent/internal/provider/engine/installer.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  const std::string_view text = fuzzing::asText(data, size);

  const auto devices = provider::ParseEngineDevices(text);
  fuzzing::ScratchDir dir;
  const std::string state = dir.path().string();
  provider::saveEngineDevices(state, devices);
  // Names that are not valid UTF-8 are kept with replacement characters.
  if (!devices.empty() && devices.size() <= provider::kMaxCachedEngineDevices && base::validUTF8(text) &&
      provider::loadEngineDevices(state) != devices) {
    std::abort();
  }
  for (const auto& device : devices) {
    if (device.ID.empty()) std::abort();
  }

  const std::string version = provider::parseEngineVersion(text);
  if (version.find('\n') != std::string::npos || base::trimSpace(version) != version) std::abort();

  provider::InstalledBackend installed;
  installed.ProfileID = "vulkan";
  installed.ProbeContainsAny = {"ggml_vulkan: Found", "Vulkan0"};
  (void)provider::checkAcceleratorProof(text, installed);

  {
    std::ofstream out(dir.path() / provider::kEngineDevicesFile, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  (void)provider::loadEngineDevices(state);
  return 0;
}
