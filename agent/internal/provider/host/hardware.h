// Graphics-card detection from the kernel's sysfs trees, the pci.ids database, two device nodes
// and nvidia-smi, and the order of engine build variants to try for the detected cards.
// Detection keeps no state and never fails: a source that cannot be read contributes nothing.
// Every function is safe to call from several threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/common/host_types.h"

namespace tovrel::provider {

// Where detection looks; the defaults are the running system's. Tests point them at fixture trees.
struct HardwareSources {
  std::string drmRoot = "/sys/class/drm";
  std::string pciDevicesRoot = "/sys/bus/pci/devices";
  std::vector<std::string> pciIdsFiles = {"/usr/share/hwdata/pci.ids", "/usr/share/misc/pci.ids",
                                          "/usr/share/pci.ids"};
  std::string devRoot = "/dev";           // holds nvidia0 and dri/renderD128
  std::optional<std::string> searchPath;  // for nvidia-smi; nullopt: PATH
  std::chrono::milliseconds nvidiaSmiLimit{2000};
};

// The running computer: "linux", "amd64" and the cards found (possibly none), in detection
// order: DRM cards by path, then PCI display controllers that matched none of them, then at
// most one device-node card. NVIDIA cards get name, memory and driver version from nvidia-smi.
HardwareInfo DetectHardware(const HardwareSources& sources = {});

// Engine build variants to try, first choice first, never empty. A request other than "", or
// "auto" (after trimming and lower-casing) is the whole answer.
std::vector<std::string> BackendVariantCandidates(const HardwareInfo& hardware, std::string_view requested);

// "amd" for 1002, "nvidia" for 10de, "intel" for 8086, else "unknown" (one leading "0x" removed,
// letter case ignored).
std::string hardwareVendorName(std::string_view vendorID);
// Whether any card's vendor id (one leading "0x" removed) equals vendorID ignoring case.
bool hardwareHasVendor(const HardwareInfo& hardware, std::string_view vendorID);

// The id in a sysfs id file in normal form: trimmed, lower-cased, one leading "0x" removed.
// Fails with the read error, or "empty hardware id in <path>".
base::Result<std::string> readHardwareID(const std::string& path);
// Last component of the resolved "driver" link of a device folder; "" when it does not resolve.
std::string linuxDriverName(const std::string& deviceDir);
// Graphics memory from mem_info_vram_total, else lmem_total_bytes; 0 when neither gives one.
int64_t linuxVRAMBytes(const std::string& deviceDir);

// Entry names of a folder in byte order; none when it cannot be listed.
std::vector<std::string> sortedEntries(const std::string& dir);
// Whether a DRM class entry is a card folder: "card" and a decimal digit, then anything.
bool isDRMCardName(std::string_view name);

// The whole text of one pci.ids file ("" when none could be read), with its one question.
class PCINames {
 public:
  PCINames() = default;
  explicit PCINames(std::string text) : text_(std::move(text)) {}
  // The device's name under its vendor, "" when not listed. Ids must be in normal form.
  std::string lookup(std::string_view vendorID, std::string_view deviceID) const;
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// The first of the files that reads and is smaller than 8 MiB.
PCINames loadPCINames(const std::vector<std::string>& files);
// Cards under a DRM class root (card[0-9]*/device/vendor), sorted by path.
std::vector<GPUDevice> detectLinuxGPUDevices(const std::string& root);
// Display controllers (class 03xxxx) under a PCI devices root, named from pci.ids, sorted by path.
std::vector<GPUDevice> detectLinuxPCIDisplayDevices(const std::string& root, const PCINames& names);
// Appends the controllers that match no card by vendor and device id; a matching card without a
// name takes the controller's.
void mergePCIDisplayDevices(std::vector<GPUDevice>& cards, const std::vector<GPUDevice>& controllers);
// Adds the /dev/nvidia0 card when no NVIDIA card is listed, then the /dev/dri/renderD128 card
// when the list is still empty.
std::vector<GPUDevice> addLinuxDeviceFallbacks(std::vector<GPUDevice> cards, const std::string& devRoot,
                                               const std::function<bool(const std::string&)>& exists);
// Pairs nvidia-smi's lines with the NVIDIA cards in order and fills in name, memory and driver.
void fillNVIDIADetails(std::vector<GPUDevice>& cards, const HardwareSources& sources);
// The line-pairing half of fillNVIDIADetails, for the tool's output text.
void applyNVIDIADetails(std::vector<GPUDevice>& cards, std::string_view output);

}  // namespace tovrel::provider
