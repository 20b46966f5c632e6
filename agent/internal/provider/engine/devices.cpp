/*
 * Turns the text that an installed engine prints about its devices into decisions: whether the
 * build works, which device to run on, what to tell the user and which variables to set. Engine
 * runs go through runEngineTool, and their output is read line by line. Engine devices and
 * detected hardware share no identifier, so they are matched by vendor word, taken from the
 * device's name on one side and from the card's vendor ID on the other. The cache file is the only
 * thing kept between calls.
 */
#include "agent/internal/provider/engine/devices.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json_record.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/engine/profiles.h"
#include "agent/internal/provider/host/hardware.h"

namespace tovrel::provider {

namespace json = base::json;
using base::Context;
using base::Error;
using base::fail;
using base::Result;
using base::Status;

namespace {

constexpr int64_t kMiB = int64_t{1024} * 1024;
constexpr size_t kToolOutputCap = 1 << 20;
constexpr size_t kProbeLineShown = 200;
constexpr size_t kDevicesFileLimit = 1 << 20;
// Vendor IDs are compared exactly, so an upper-case 10DE does not match.
constexpr std::string_view kNvidiaID = "10de";
constexpr std::string_view kAmdID = "1002";
constexpr std::string_view kHostVisibleVidmemVariable = "GGML_VK_DISABLE_HOST_VISIBLE_VIDMEM";
constexpr std::string_view kHostVisibleVidmemDriver = "610.57.04";

// An element of engine-devices.json.
constexpr auto kEngineDevice =
    json::record<EngineDevice>("EngineDevice", json::Unknown::kIgnore, json::field("id", &EngineDevice::ID),
                               json::field("name", &EngineDevice::Name),
                               json::field("total_bytes", &EngineDevice::TotalBytes, json::Empty::kOmitted),
                               json::field("free_bytes", &EngineDevice::FreeBytes, json::Empty::kOmitted));

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// "Vulkan0: AMD Radeon RX 7800 XT (RADV NAVI32) (16368 MiB, 15000 MiB free)"
const RE2& deviceLinePattern() {
  // Compiled once, on first use. The name is matched lazily and the size group is optional and
  // tied to the line's end, so a name keeps its own parentheses: the example above gives the name
  // "AMD Radeon RX 7800 XT (RADV NAVI32)", total 16368 and free 15000. A line without a size is
  // taken as name alone.
  static const RE2 pattern(
      R"(^\s*([A-Za-z]+[0-9]+):\s*(.+?)(?:\s*\((\d+)\s*MiB(?:,\s*(\d+)\s*MiB free)?\))?\s*$)");
  return pattern;
}

// A size missing from the line arrives as an empty string and ends as 0, which stands for unknown.
// Counts above 8796093022207 would overflow the product and give 0 too; 16368 gives 17163091968.
int64_t mebibytes(const std::string& digits) {
  auto n = base::parseInt64(digits);
  if (!n || *n > INT64_MAX / kMiB) return 0;
  return *n * kMiB;
}

// One "--list-devices" style run of the installed engine, standard output and error together.
Result<std::string> runEngineTool(const Context& ctx, const InstalledBackend& installed,
                                  const std::vector<std::string>& arguments) {
  base::ProcessSpec spec;
  spec.path = installed.ExecutablePath;
  spec.argv = {installed.ExecutablePath};
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.env = backendEnvironment(installed.Environment);
  spec.newProcessGroup = true;  // a time-out ends whatever the engine started too
  auto run = TOVREL_TRY(base::runCommand(ctx, std::move(spec), kToolOutputCap));
  std::string output = std::move(run.stdoutText);
  // Keeps the last line of standard output and the first of standard error apart; joined, they
  // would be read as one line by the parsers.
  if (!output.empty() && !run.stderrText.empty() && output.back() != '\n') output += '\n';
  output += run.stderrText;
  // A failed exit discards the output, even if it already lists devices.
  if (!run.status.success()) return fail(run.status.describe());
  return output;
}

std::string vendorLabel(std::string_view vendor) {
  if (vendor == "nvidia") return "NVIDIA";
  if (vendor == "amd") return "AMD";
  if (vendor == "intel") return "Intel";
  return "";
}

}  // namespace

std::vector<std::string> ComputeCandidates(std::string_view compute) {
  if (compute == "nvidia") return {"cuda", "vulkan"};
  if (compute == "amd") return {"rocm", "vulkan"};
  if (compute == "intel") return {"sycl", "vulkan"};
  if (compute == "cpu") return {"cpu"};
  return {};
}

// "cpu" and the empty automatic choice both give "", which is how ResolveEngineDevice tells a
// vendor choice from the rest.
std::string computeVendor(std::string_view word) {
  if (word == "amd" || word == "intel" || word == "nvidia") return std::string(word);
  return "";
}

// The order of the tests decides names that mention two vendors: "Intel host with Radeon" is
// intel, since intel is tested before radeon.
std::string vendorInName(std::string_view name) {
  const std::string lower = base::toLowerASCII(name);
  if (contains(lower, "nvidia") || contains(lower, "geforce") || contains(lower, "quadro")) return "nvidia";
  if (contains(lower, "intel")) return "intel";
  if (contains(lower, "amd") || contains(lower, "radeon")) return "amd";
  return "";
}

// Each call hands out the same pointer, so an error built earlier and a later check refer to one
// payload.
const std::shared_ptr<const base::ErrorPayload>& errEngineDeviceUnseen() {
  static const std::shared_ptr<const base::ErrorPayload> marker =
      std::make_shared<const base::ErrorPayload>();
  return marker;
}

// The marked error stays in the chain under the new text, so callers can still recognise it after
// the word has been added.
Error engineDeviceUnseen(std::string_view word) {
  const Error unseen =
      Error::withPayload("the engine does not see the chosen graphics card", errEngineDeviceUnseen());
  return Error::wrapWithText(unseen.text() + " (" + std::string(word) + ")", unseen);
}

std::vector<EngineDevice> ParseEngineDevices(std::string_view output) {
  std::vector<EngineDevice> devices;
  for (std::string& line : base::split(output, "\n")) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    std::string id, name, total, free;
    // Headings such as "Available devices:" fail here because the pattern wants digits right
    // before the colon. So does "CPU: ..."; "cpu0: ..." matches and is dropped by the next test.
    if (!RE2::FullMatch(line, deviceLinePattern(), &id, &name, &total, &free)) continue;
    if (base::hasPrefix(base::toLowerASCII(id), "cpu")) continue;
    EngineDevice device;
    device.ID = id;
    device.Name = base::trimSpace(name);
    device.TotalBytes = mebibytes(total);
    device.FreeBytes = mebibytes(free);
    devices.push_back(std::move(device));
  }
  return devices;
}

// The run ends at the caller's deadline or after kEngineDeviceProbeTimeout, whichever comes first.
// A clean exit is not enough: the output must still pass checkAcceleratorProof.
Status ProbeBackend(const Context& ctx, const InstalledBackend& installed) {
  if (installed.ProbeArguments.empty()) return {};
  auto [probeCtx, cancel] = Context::withTimeout(ctx, kEngineDeviceProbeTimeout);
  auto output = runEngineTool(probeCtx, installed, installed.ProbeArguments);
  // Read before cancel(), which ends the context itself. The flag matters only when the run
  // failed; output that arrived in full is judged by its content.
  const bool pastDeadline = probeCtx.err() && probeCtx.err()->isDeadlineExceeded();
  cancel();
  if (!output) {
    if (pastDeadline) return fail("backend device probe timed out");
    return base::failWrap("backend device probe failed", output.error());
  }
  return checkAcceleratorProof(*output, installed);
}

Status checkAcceleratorProof(std::string_view output, const InstalledBackend& installed) {
  if (installed.ProbeContainsAny.empty()) return {};
  const std::string lower = base::toLowerASCII(output);
  // One matching word is enough; the words are alternatives.
  for (const std::string& word : installed.ProbeContainsAny) {
    if (contains(lower, base::toLowerASCII(word))) return {};
  }
  const std::string failure =
      "backend profile " + base::quote(installed.ProfileID) + " did not detect its accelerator";
  // Looks for a line to quote as the reason. The first one with a failure word wins, and without
  // such a line the plain message is returned.
  for (const std::string& line : base::split(output, "\n")) {
    const std::string lowerLine = base::toLowerASCII(line);
    if (!contains(lowerLine, "fail") && !contains(lowerLine, "error") && !contains(lowerLine, "no usable"))
      continue;
    std::string shown = base::trimSpace(line);
    if (shown.size() > kProbeLineShown) shown = base::truncateUTF8(shown, kProbeLineShown) + "…";
    return fail(failure + ": " + shown);
  }
  return fail(failure);
}

// A failed run and a run that lists no device look the same to the caller.
std::vector<EngineDevice> ListEngineDevices(const Context& ctx, const InstalledBackend& installed) {
  auto [listCtx, cancel] = Context::withTimeout(ctx, kEngineDeviceProbeTimeout);
  auto output = runEngineTool(listCtx, installed, {"--list-devices"});
  cancel();
  if (!output) return {};
  return ParseEngineDevices(*output);
}

void saveEngineDevices(const std::string& stateDirectory, const std::vector<EngineDevice>& devices) {
  // An empty list is not written, so a failed listing leaves the earlier cache in place.
  if (stateDirectory.empty() || devices.empty()) return;
  (void)base::writeFileInPlace(base::joinPath(stateDirectory, kEngineDevicesFile),
                               json::dump(json::encodeList(devices, kEngineDevice)), 0600);
}

std::vector<EngineDevice> loadEngineDevices(const std::string& stateDirectory) {
  if (stateDirectory.empty()) return {};
  auto text = base::readFileBounded(base::joinPath(stateDirectory, kEngineDevicesFile), kDevicesFileLimit);
  if (!text) return {};
  auto document = json::parse(*text);
  // A list that is too long is refused whole, not cut to the limit.
  if (!document || !document->is_array() || document->size() > kMaxCachedEngineDevices) return {};
  std::vector<EngineDevice> devices;
  // One element that does not decode discards the entire list, including the elements read before
  // it.
  if (!json::decodeList(*document, kEngineDevicesFile, kEngineDevice, devices)) return {};
  return devices;
}

// Nouveau counts as missing only together with the NVIDIA ID; an empty driver counts for any
// vendor.
bool driverMissing(std::string_view os, const GPUDevice& card) {
  if (os != "linux") return false;
  return card.Driver.empty() || (card.VendorID == kNvidiaID && card.Driver == "nouveau");
}

std::string preferredVendor(const HardwareInfo& hardware) {
  // Vendors form the outer loop, so a driven NVIDIA card wins even when an AMD card was detected
  // before it. Intel cards are not considered.
  for (std::string_view id : {kNvidiaID, kAmdID}) {
    for (const GPUDevice& card : hardware.GPUs) {
      if (card.VendorID == id && !driverMissing(hardware.OS, card)) return hardwareVendorName(id);
    }
  }
  return "";
}

Result<EngineDevice> ResolveEngineDevice(const std::vector<EngineDevice>& devices, std::string_view compute,
                                         const HardwareInfo& hardware) {
  const std::string vendor = computeVendor(compute);
  if (!vendor.empty()) {
    const EngineDevice* best = nullptr;
    for (const EngineDevice& device : devices) {
      if (device.Vendor() != vendor) continue;
      // The strict comparison keeps the first device on a tie. A device of unknown size has 0
      // bytes and loses to one with a known size.
      if (best == nullptr || device.TotalBytes > best->TotalBytes) best = &device;
    }
    if (best == nullptr) return fail(engineDeviceUnseen(vendor));
    return *best;
  }
  // "cpu" must be caught here, because it is no vendor and would otherwise go on to pick a
  // graphics card. With fewer than two devices there is nothing to choose between.
  if (compute == "cpu" || devices.size() < 2) return EngineDevice{};
  const std::string preferred = preferredVendor(hardware);
  if (preferred.empty()) return EngineDevice{};
  // Takes the first match, not the one with the most memory as for a vendor choice.
  for (const EngineDevice& device : devices) {
    if (device.Vendor() == preferred) return device;
  }
  return EngineDevice{};
}

std::string unseenCardNote(const std::vector<EngineDevice>& devices, std::string_view compute,
                           const HardwareInfo& hardware) {
  // For an explicit vendor choice, ResolveEngineDevice reports an unseen card as an error instead.
  if (!compute.empty()) return "";
  const bool onLinux = hardware.OS == "linux";
  // Must come before preferredVendor, which passes over cards without a driver. The note is given
  // even when another vendor's card is in use.
  if (onLinux) {
    for (const GPUDevice& card : hardware.GPUs) {
      if (card.VendorID == kNvidiaID && driverMissing(hardware.OS, card)) {
        return "the NVIDIA driver is not active for this card; it may already be installed (use Collect "
               "diagnostics in About this computer to check the module, Secure Boot and driver builds)";
      }
    }
  }
  const std::string preferred = preferredVendor(hardware);
  if (preferred.empty()) return "";
  for (const EngineDevice& device : devices) {
    if (device.Vendor() == preferred) return "";
  }
  std::string note = "the engine does not see this computer's " + vendorLabel(preferred) + " graphics card";
  if (onLinux)
    note +=
        "; use Collect diagnostics in About this computer to check the driver, Vulkan and the engine's "
        "device list";
  return note;
}

std::vector<HostDevice> hostDevices(const HardwareInfo& hardware, const std::vector<EngineDevice>& devices) {
  std::vector<HostDevice> rows;
  for (const GPUDevice& card : hardware.GPUs) {
    if (rows.size() == kMaxHostDeviceRows) break;
    const std::string vendor = computeVendor(hardwareVendorName(card.VendorID));
    if (vendor.empty()) continue;
    // The first card of a vendor makes the row; further cards of that vendor are skipped, whatever
    // their memory.
    if (std::any_of(rows.begin(), rows.end(), [&](const HostDevice& row) { return row.Key == vendor; }))
      continue;
    HostDevice row;
    row.Key = vendor;
    row.Name = card.Name;
    row.MemoryBytes = card.VRAMBytes;
    auto device = std::find_if(devices.begin(), devices.end(),
                               [&](const EngineDevice& d) { return d.Vendor() == vendor; });
    if (device != devices.end()) {
      if (!device->Name.empty()) row.Name = device->Name;
      // Either side may be 0 for unknown, so the larger value is kept: 16 GiB from the engine and
      // 4 GiB from the card give 16 GiB.
      row.MemoryBytes = std::max(device->TotalBytes, card.VRAMBytes);
    }
    // The last resort after the engine's name and the card's own; truncation follows, so it
    // applies to whichever name was taken.
    if (row.Name.empty()) row.Name = vendorLabel(vendor) + " graphics";
    row.Name = base::truncateUTF8(row.Name, kMaxHostDeviceNameBytes);
    if (driverMissing(hardware.OS, card)) row.Problem = "driver_missing";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::map<std::string, std::string> managedBackendEnvironment(const HardwareInfo& hardware,
                                                             const InstalledBackend& installed,
                                                             const EngineDevice& device,
                                                             const std::vector<EngineDevice>& devices,
                                                             const std::vector<std::string>& inherited) {
  if (hardware.OS != "linux" || installed.Accelerator != "vulkan") return installed.Environment;
  // With no device resolved, a single listed one is what the engine will use. With two or more the
  // choice is unknown: device stays empty, has no vendor, and the environment is left unchanged.
  const EngineDevice& considered = device.ID.empty() && devices.size() == 1 ? devices.front() : device;
  if (considered.Vendor() != "nvidia") return installed.Environment;
  const bool affectedDriver =
      std::any_of(hardware.GPUs.begin(), hardware.GPUs.end(), [](const GPUDevice& card) {
        return card.VendorID == kNvidiaID && card.Driver == kHostVisibleVidmemDriver;
      });
  if (!affectedDriver) return installed.Environment;
  const std::string variable(kHostVisibleVidmemVariable);
  // Only the variable's presence counts. A profile value of "0" or an inherited empty value is
  // left to stand.
  if (installed.Environment.contains(variable) || base::envLookup(inherited, variable))
    return installed.Environment;
  // Works on a copy, so the installed build's own map stays as it was.
  std::map<std::string, std::string> environment = installed.Environment;
  environment[variable] = "1";
  return environment;
}

// Supplies this process's own environment as the inherited one.
std::map<std::string, std::string> managedBackendEnvironment(const HardwareInfo& hardware,
                                                             const InstalledBackend& installed,
                                                             const EngineDevice& device,
                                                             const std::vector<EngineDevice>& devices) {
  return managedBackendEnvironment(hardware, installed, device, devices, base::currentEnvironment());
}

}  // namespace tovrel::provider
