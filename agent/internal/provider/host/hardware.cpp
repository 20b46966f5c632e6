/*
 * Builds the card list in layers: DRM card folders, then PCI display controllers merged into them,
 * then device nodes where those left a gap, and last the output of nvidia-smi written over the
 * NVIDIA entries. DetectHardware runs the steps in that order, and each depends on it: the merge
 * needs the cards listed, the node fallbacks look at what was found, and nvidia-smi lines are
 * paired by position in the list. Ids read from sysfs go through readHardwareID first, so later
 * steps compare and look them up as plain lower-case text. BackendVariantCandidates then turns the
 * vendors found into an ordered list of variants.
 */
#include "agent/internal/provider/host/hardware.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/host/program.h"

namespace tovrel::provider {
namespace {

constexpr size_t kIdFileLimit = 4096;
// loadPCINames passes one less than this as the bound, so a file of exactly 8388608 bytes is
// already too large.
constexpr size_t kPCIIdsLimit = size_t{8} * 1024 * 1024;
constexpr int64_t kMiB = int64_t{1024} * 1024;
constexpr std::string_view kNvidiaID = "10de";

// Strips only a lower-case prefix: "0X10de" comes back unchanged.
std::string_view withoutHexPrefix(std::string_view id) {
  if (id.starts_with("0x")) id.remove_prefix(2);
  return id;
}

// Drops the reason for a failure, so a missing file and an empty one look the same to the callers
// here.
std::optional<std::string> readID(const std::string& path) {
  auto id = readHardwareID(path);
  if (!id) return std::nullopt;
  return std::move(*id);
}

// A card from a sysfs device folder; none without a readable vendor id.
std::optional<GPUDevice> cardOfDevice(const std::string& deviceDir, const std::string& path) {
  auto vendorID = readID(base::joinPath(deviceDir, "vendor"));
  if (!vendorID) return std::nullopt;
  GPUDevice card;
  card.Vendor = hardwareVendorName(*vendorID);
  card.VendorID = *vendorID;
  // Unlike the vendor id, a missing device id does not drop the card; it stays "" and
  // PCINames::lookup then finds no name for it.
  card.DeviceID = readID(base::joinPath(deviceDir, "device")).value_or("");
  card.Driver = linuxDriverName(deviceDir);
  card.Path = path;
  card.VRAMBytes = linuxVRAMBytes(deviceDir);
  return card;
}

// Paths compare as text, so card10 sorts before card2.
void sortByPath(std::vector<GPUDevice>& cards) {
  std::stable_sort(cards.begin(), cards.end(),
                   [](const GPUDevice& a, const GPUDevice& b) { return a.Path < b.Path; });
}

// A positive size in bytes from a trimmed decimal text.
std::optional<int64_t> positiveNumber(std::string_view text) {
  // Zero is refused along with text that is not a number, so a file holding "0" counts as giving
  // no size.
  auto n = base::parseInt64(base::trimSpace(text));
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

}  // namespace

std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // Both the constructor and increment report through ec instead of throwing. An error midway ends
  // the loop and keeps the names gathered so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // The file system lists entries in no fixed order; sorting makes the detection result
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool isDRMCardName(std::string_view name) {
  // The length test comes first because name[4] is read. Connector folders such as card1-DP-1 pass
  // as well; they drop out later, when no vendor file is found behind them.
  return name.size() >= 5 && name.starts_with("card") && name[4] >= '0' && name[4] <= '9';
}

std::string hardwareVendorName(std::string_view vendorID) {
  std::string id = base::toLowerASCII(withoutHexPrefix(vendorID));
  if (id == "1002") return "amd";
  if (id == kNvidiaID) return "nvidia";
  if (id == "8086") return "intel";
  return "unknown";
}

bool hardwareHasVendor(const HardwareInfo& hardware, std::string_view vendorID) {
  return std::any_of(hardware.GPUs.begin(), hardware.GPUs.end(), [&](const GPUDevice& card) {
    // Only the card's id loses its prefix. The vendorID argument must come without one, or nothing
    // matches.
    return base::equalFoldASCII(withoutHexPrefix(card.VendorID), vendorID);
  });
}

base::Result<std::string> readHardwareID(const std::string& path) {
  std::string text = TOVREL_TRY(base::readFileBounded(path, kIdFileLimit));
  // Lower-casing before the prefix test means that "0X10DE" in a file also becomes "10de".
  std::string id = base::toLowerASCII(base::trimSpace(text));
  if (id.starts_with("0x")) id.erase(0, 2);
  // Tested after the prefix is gone, so a file holding just "0x" fails too.
  if (id.empty()) return base::fail("empty hardware id in " + path);
  return id;
}

std::string linuxDriverName(const std::string& deviceDir) {
  std::string link = base::joinPath(deviceDir, "driver");
  // With a null buffer realpath allocates the result with malloc, hence the deleter calling free.
  // A link ending in drivers/amdgpu gives "amdgpu".
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(link.c_str(), nullptr), &std::free);
  if (!resolved) return "";
  return base::baseName(resolved.get());
}

int64_t linuxVRAMBytes(const std::string& deviceDir) {
  for (const char* name : {"mem_info_vram_total", "lmem_total_bytes"}) {
    auto text = base::readFileBounded(base::joinPath(deviceDir, name), kIdFileLimit);
    if (!text) continue;
    // A zero or unreadable number in the first file moves on to the second instead of ending the
    // search.
    if (auto bytes = positiveNumber(*text)) return *bytes;
  }
  return 0;
}

std::string PCINames::lookup(std::string_view vendorID, std::string_view deviceID) const {
  if (text_.empty() || vendorID.empty() || deviceID.empty()) return "";
  // The two spaces that follow an id in pci.ids are part of the prefix, so only a whole id
  // matches.
  const std::string vendorPrefix = std::string(vendorID) + "  ";
  // One tab marks a device. Subsystem lines start with two, so their second character already
  // differs from the device id.
  const std::string devicePrefix = "\t" + std::string(deviceID) + "  ";
  bool inVendor = false;
  std::string_view rest = text_;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      // Each line without a tab opens or closes the vendor's block, class lines such as "C 03"
      // included; device lines below another heading are therefore passed over.
      inVendor = line.starts_with(vendorPrefix);
      continue;
    }
    // Skips the tab and the id: for "\t2684  AD102" the cut is at 5, and trimming removes the two
    // spaces left.
    if (inVendor && line.starts_with(devicePrefix)) return base::trimSpace(line.substr(1 + deviceID.size()));
  }
  return "";
}

PCINames loadPCINames(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    auto text = base::readFileBounded(file, kPCIIdsLimit - 1);
    if (text) return PCINames(std::move(*text));
  }
  return PCINames();
}

std::vector<GPUDevice> detectLinuxGPUDevices(const std::string& root) {
  std::vector<GPUDevice> cards;
  for (const auto& name : sortedEntries(root)) {
    if (!isDRMCardName(name)) continue;
    const std::string cardDir = base::joinPath(root, name);
    const std::string deviceDir = base::joinPath(cardDir, "device");
    if (auto card = cardOfDevice(deviceDir, cardDir)) cards.push_back(std::move(*card));
  }
  sortByPath(cards);
  return cards;
}

std::vector<GPUDevice> detectLinuxPCIDisplayDevices(const std::string& root, const PCINames& names) {
  std::vector<GPUDevice> controllers;
  for (const auto& name : sortedEntries(root)) {
    const std::string deviceDir = base::joinPath(root, name);
    auto classID = readID(base::joinPath(deviceDir, "class"));
    // The prefix is already removed, so "0x030200" is tested as "030200" and kept, while
    // "0x020000" is skipped.
    if (!classID || !classID->starts_with("03")) continue;
    auto card = cardOfDevice(deviceDir, deviceDir);
    if (!card) continue;
    // Names are looked up only here; a DRM card gets its pci.ids name through
    // mergePCIDisplayDevices.
    card->Name = names.lookup(card->VendorID, card->DeviceID);
    controllers.push_back(std::move(*card));
  }
  sortByPath(controllers);
  return controllers;
}

void mergePCIDisplayDevices(std::vector<GPUDevice>& cards, const std::vector<GPUDevice>& controllers) {
  for (const auto& controller : controllers) {
    // Matching is by model, not by slot, and cards appended by this loop take part in it. The
    // first match is used even when it already has a name.
    auto same = std::find_if(cards.begin(), cards.end(), [&](const GPUDevice& card) {
      return card.VendorID == controller.VendorID && card.DeviceID == controller.DeviceID;
    });
    if (same == cards.end()) {
      cards.push_back(controller);
    } else if (same->Name.empty()) {
      same->Name = controller.Name;
    }
  }
}

std::vector<GPUDevice> addLinuxDeviceFallbacks(std::vector<GPUDevice> cards, const std::string& devRoot,
                                               const std::function<bool(const std::string&)>& exists) {
  const std::string nvidiaNode = base::joinPath(devRoot, "nvidia0");
  const bool haveNvidia =
      std::any_of(cards.begin(), cards.end(), [](const GPUDevice& c) { return c.VendorID == kNvidiaID; });
  if (!haveNvidia && exists(nvidiaNode)) {
    GPUDevice card;
    card.Vendor = "nvidia";
    card.VendorID = kNvidiaID;
    card.Driver = "nvidia";
    card.Path = nvidiaNode;
    cards.push_back(std::move(card));
  }
  const std::string renderNode = base::joinPath(devRoot, "dri/renderD128");
  // A card just added for nvidia0 also counts, so both nodes together give one card.
  if (cards.empty() && exists(renderNode)) {
    GPUDevice card;
    card.Vendor = "unknown";
    card.Path = renderNode;
    cards.push_back(std::move(card));
  }
  return cards;
}

void applyNVIDIADetails(std::vector<GPUDevice>& cards, std::string_view output) {
  std::vector<std::string> lines = base::split(base::trimSpace(output), "\n");
  size_t line = 0;
  for (auto& card : cards) {
    if (card.VendorID != kNvidiaID) continue;
    if (line == lines.size()) return;
    // The line is used up before its fields are checked, so a malformed line costs one card its
    // details and the later pairs stay aligned.
    std::vector<std::string> fields = base::split(lines[line++], ",");
    if (fields.size() != 3) continue;
    card.Name = base::trimSpace(fields[0]);
    // The tool reports MiB: 24564 becomes 25757220864 bytes. The bound, 8796093022207, keeps the
    // product within int64_t; a larger or unreadable value leaves the earlier size.
    if (auto mib = positiveNumber(fields[1]); mib && *mib <= INT64_MAX / kMiB) card.VRAMBytes = *mib * kMiB;
    // Replaces the kernel driver's name with the driver version.
    card.Driver = base::trimSpace(fields[2]);
  }
}

void fillNVIDIADetails(std::vector<GPUDevice>& cards, const HardwareSources& sources) {
  // Without an NVIDIA card the tool is not started at all, which saves waiting for it.
  if (std::none_of(cards.begin(), cards.end(), [](const GPUDevice& c) { return c.VendorID == kNvidiaID; }))
    return;
  auto output =
      programOutput(base::Context::background(), sources.searchPath, "nvidia-smi",
                    {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"},
                    sources.nvidiaSmiLimit);
  // When the tool fails or exceeds its limit, the cards keep what the earlier steps gave them.
  if (output) applyNVIDIADetails(cards, *output);
}

HardwareInfo DetectHardware(const HardwareSources& sources) {
  std::vector<GPUDevice> cards = detectLinuxGPUDevices(sources.drmRoot);
  mergePCIDisplayDevices(
      cards, detectLinuxPCIDisplayDevices(sources.pciDevicesRoot, loadPCINames(sources.pciIdsFiles)));
  cards = addLinuxDeviceFallbacks(std::move(cards), sources.devRoot, base::pathExists);
  fillNVIDIADetails(cards, sources);
  HardwareInfo info;
  info.OS = "linux";
  info.Arch = "amd64";
  info.GPUs = std::move(cards);
  return info;
}

std::vector<std::string> BackendVariantCandidates(const HardwareInfo& hardware, std::string_view requested) {
  std::string request = base::toLowerASCII(base::trimSpace(requested));
  // The request is not checked against the known variants or the hardware: " CUDA " gives just
  // "cuda" even with no card.
  if (!request.empty() && request != "auto") return {request};
  std::vector<std::string> variants;
  // The order of these tests is the order of preference, whatever order the cards have in the
  // list.
  if (hardwareHasVendor(hardware, "10de")) variants.push_back("cuda");
  if (hardwareHasVendor(hardware, "8086")) variants.push_back("sycl");
  if (hardwareHasVendor(hardware, "1002")) variants.push_back("rocm");
  if (!hardware.GPUs.empty()) variants.push_back("vulkan");
  variants.push_back("cpu");
  return variants;
}

}  // namespace tovrel::provider
