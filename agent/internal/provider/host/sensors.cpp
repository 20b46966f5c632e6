/*
 * Samples temperature, load and memory use of the graphics card that runs the model. SampleSensors
 * first checks the runtime phase, then lets sensorVendor settle on a vendor word, and
 * ReadGPUSensors uses that word to choose between running nvidia-smi and reading DRM files. Both
 * readers end in clamped, so their values share the same ranges. A reading needs a temperature;
 * load and memory fall back to 0 when they cannot be read.
 */
#include "agent/internal/provider/host/sensors.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/host/hardware.h"
#include "agent/internal/provider/host/program.h"

namespace tovrel::provider {
namespace {

constexpr int64_t kMiB = int64_t{1024} * 1024;
constexpr size_t kSensorFileLimit = 4096;

// A missing file and one that holds no plain number both give nullopt, so callers choose between
// skipping and a default.
std::optional<int64_t> readNumber(const std::string& path) {
  auto text = base::readFileBounded(path, kSensorFileLimit);
  if (!text) return std::nullopt;
  return base::parseInt64(base::trimSpace(*text));
}

// Forces values into the ranges 0 to 150 and 0 to 100; memory has a lower bound alone. A reading
// of 200 degrees and 250 percent becomes 150 and 100.
HostSensors clamped(int64_t temperature, int64_t utilization, int64_t memory) {
  HostSensors s;
  s.TemperatureC = std::clamp<int64_t>(temperature < 1 ? 0 : temperature, 0, 150);
  s.UtilizationPercent = std::clamp<int64_t>(utilization < 1 ? 0 : utilization, 0, 100);
  s.MemoryUsedBytes = memory < 1 ? 0 : memory;
  return s;
}

bool isReadableVendor(std::string_view word) { return word == "amd" || word == "intel" || word == "nvidia"; }

}  // namespace

std::optional<HostSensors> parseNVIDIASensors(std::string_view output) {
  std::string text = base::trimSpace(output);
  std::string first = text.substr(0, text.find('\n'));
  std::vector<std::string> fields = base::split(first, ",");
  // Exactly three fields are required, so an error message or a different column set is not taken
  // for a reading.
  if (fields.size() != 3) return std::nullopt;
  auto temperature = base::parseInt64(base::trimSpace(fields[0]));
  if (!temperature) return std::nullopt;
  int64_t utilization = base::parseInt64(base::trimSpace(fields[1])).value_or(0);
  int64_t memory = 0;
  // The bound keeps the multiplication from overflowing; a count outside it leaves memory at 0.
  // 1024 MiB gives 1024 * 1048576 = 1073741824 bytes.
  if (auto mib = base::parseInt64(base::trimSpace(fields[2])); mib && *mib > 0 && *mib <= INT64_MAX / kMiB) {
    memory = *mib * kMiB;
  }
  return clamped(*temperature, utilization, memory);
}

std::optional<HostSensors> readNVIDIASensors(const base::Context& ctx, const SensorSources& sources) {
  auto output = programOutput(
      ctx, sources.searchPath, "nvidia-smi",
      {"--query-gpu=temperature.gpu,utilization.gpu,memory.used", "--format=csv,noheader,nounits"},
      sources.nvidiaSmiLimit);
  if (!output) return std::nullopt;
  return parseNVIDIASensors(*output);
}

// Returns the first card, in sorted order, that has the wanted vendor and a readable temperature.
// A matching card without one is passed over, and the search goes on with the next card.
std::optional<HostSensors> readDRMSensors(const std::string& root, std::string_view vendor) {
  // PCI vendor IDs without the "0x" that the files carry.
  std::string_view wanted = vendor == "amd" ? "1002" : vendor == "intel" ? "8086" : "";
  if (wanted.empty()) return std::nullopt;
  for (const auto& card : sortedEntries(root)) {
    if (!isDRMCardName(card)) continue;
    const std::string deviceDir = base::joinPath(base::joinPath(root, card), "device");
    auto id = readHardwareID(base::joinPath(deviceDir, "vendor"));
    if (!id || *id != wanted) continue;
    const std::string hwmonDir = base::joinPath(deviceDir, "hwmon");
    for (const auto& hwmon : sortedEntries(hwmonDir)) {
      if (!hwmon.starts_with("hwmon")) continue;
      auto milli = readNumber(base::joinPath(base::joinPath(hwmonDir, hwmon), "temp1_input"));
      if (!milli) continue;
      int64_t busy = readNumber(base::joinPath(deviceDir, "gpu_busy_percent")).value_or(0);
      int64_t used = readNumber(base::joinPath(deviceDir, "mem_info_vram_used")).value_or(0);
      // temp1_input is in thousandths of a degree and the division drops the fraction, so 45500
      // gives 45.
      return clamped(*milli / 1000, busy, used);
    }
  }
  return std::nullopt;
}

std::optional<HostSensors> ReadGPUSensors(const base::Context& ctx, std::string_view vendor,
                                          const SensorSources& sources) {
  if (vendor == "nvidia") return readNVIDIASensors(ctx, sources);
  if (vendor == "amd" || vendor == "intel") return readDRMSensors(sources.drmRoot, vendor);
  return std::nullopt;
}

// Goes from the most to the least direct evidence: the engine, the device it names, the compute
// choice, the preferred vendor and last the first card of a readable vendor. Words from
// deviceVendor and preferredVendor are returned unchecked; ReadGPUSensors answers unknown ones
// with nullopt.
std::string sensorVendor(const SensorInputs& inputs) {
  if (inputs.engine == "cpu") return "";
  if (!inputs.deviceVendor.empty()) return inputs.deviceVendor;
  if (!inputs.settings) return "";
  // The callback makes a copy of the settings, so it is called once, and not at all when the
  // engine or the device already decides.
  const SensorSettings settings = inputs.settings();
  if (settings.compute == "cpu") return "";
  if (isReadableVendor(settings.compute)) return settings.compute;
  if (!settings.preferredVendor.empty()) return settings.preferredVendor;
  for (const auto& card : settings.hardware.GPUs) {
    std::string word = hardwareVendorName(card.VendorID);
    if (isReadableVendor(word)) return word;
  }
  return "";
}

std::optional<HostSensors> SampleSensors(const base::Context& ctx, const SensorInputs& inputs,
                                         const SensorSources& sources) {
  // Comes first, so that an idle runtime neither copies settings nor starts a helper program.
  if (inputs.phase != "serving" && inputs.phase != "loading") return std::nullopt;
  std::string vendor = sensorVendor(inputs);
  if (vendor.empty()) return std::nullopt;
  return ReadGPUSensors(ctx, vendor, sources);
}

}  // namespace tovrel::provider
