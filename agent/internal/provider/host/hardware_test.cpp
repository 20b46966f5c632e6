/*
 * Checks detection from end to end on fake sysfs trees, with shell scripts in the place of
 * nvidia-smi, and checks the smaller functions with tables of inputs. In the end-to-end tests
 * FakeSysfs fills a FixtureTree and returns a HardwareSources aimed at it, DetectHardware runs on
 * that, and expectCards compares the result with cards built by card(). The tree has to be
 * declared before the FakeSysfs, which keeps a reference to it. ThisMachine alone uses the real
 * system's sources, so it asserts only what holds for whatever cards are present.
 */
#include "agent/internal/provider/host/hardware.h"

#include <gtest/gtest.h>

#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;
using Strings = std::vector<std::string>;

constexpr int64_t kMiB = 1024 * 1024;

// The untabbed "C 03" line ends the NVIDIA block, so the "00" entry below it is not an NVIDIA
// device. The line with two tabs puts 1028 where a careless search could take it for an Intel
// device.
constexpr std::string_view kPCIIds =
    "# pci.ids excerpt\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
    "8086  Intel Corporation\n"
    "\t56a0  DG2 [Arc A770]\n"
    "\t\t1028 2684  subsystem line, never a device\n"
    "10de  NVIDIA Corporation\n"
    "\t2684  AD102 [GeForce RTX 4090]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

// A fake sysfs: PCI device folders under sys/devices, linked from sys/bus/pci/devices and, for
// cards with a DRM node, from sys/class/drm/cardN/device.
class FakeSysfs {
 public:
  explicit FakeSysfs(const FixtureTree& tree) : tree_(tree) {
    tree_.mkdir("sys/class/drm");
    tree_.mkdir("sys/bus/pci/devices");
    tree_.mkdir("dev");
    // Stays empty until a test writes a script into it. As sources() searches only here, a test
    // without a script runs as if the tool were not installed, even on a computer that has it.
    tree_.mkdir("bin");
    tree_.write("pci.ids", kPCIIds);
  }

  // A PCI function; driver "" leaves it unbound.
  std::string device(const std::string& address, const std::string& classID, const std::string& vendor,
                     const std::string& deviceID, const std::string& driver) const {
    // The ids are written as given, with the line end a sysfs file has, so a test chooses prefix
    // and letter case itself.
    std::string rel = "sys/devices/" + address;
    tree_.write(rel + "/class", classID + "\n");
    tree_.write(rel + "/vendor", vendor + "\n");
    tree_.write(rel + "/device", deviceID + "\n");
    if (!driver.empty()) {
      // The driver folder must exist: a dangling link would not resolve, and the driver name would
      // come out as "".
      tree_.mkdir("sys/bus/pci/drivers/" + driver);
      tree_.link(rel + "/driver", tree_.path("sys/bus/pci/drivers/" + driver));
    }
    // The PCI entry is a link to the real folder, and drmCard links to the same one. A card with a
    // DRM node is therefore seen through both trees, and the merge has to join the two sightings.
    tree_.link("sys/bus/pci/devices/" + address, tree_.path(rel));
    return tree_.path(rel);
  }
  void drmCard(const std::string& card, const std::string& address) const {
    tree_.link("sys/class/drm/" + card + "/device", tree_.path("sys/devices/" + address));
  }
  // Content is written unchanged, without an added line end.
  void file(const std::string& address, const std::string& name, const std::string& content) const {
    tree_.write("sys/devices/" + address + "/" + name, content);
  }

  // The Path to expect is the one under the listed root, not the folder its link leads to; pci()
  // follows the same rule.
  std::string drm(const std::string& card) const { return tree_.path("sys/class/drm/" + card); }
  std::string pci(const std::string& address) const { return tree_.path("sys/bus/pci/devices/" + address); }

  HardwareSources sources() const {
    HardwareSources s;
    s.drmRoot = tree_.path("sys/class/drm");
    s.pciDevicesRoot = tree_.path("sys/bus/pci/devices");
    // The first file does not exist, so each run that gets a name from pci.ids also shows that
    // loading moves on to the next file.
    s.pciIdsFiles = {tree_.path("missing.ids"), tree_.path("pci.ids")};
    s.devRoot = tree_.path("dev");
    s.searchPath = tree_.path("bin");
    return s;
  }

 private:
  // Not owned; the tree must outlive this object.
  const FixtureTree& tree_;
};

// Six string parameters stand side by side, so two swapped arguments still compile.
GPUDevice card(std::string vendor, std::string vendorID, std::string deviceID, std::string name,
               std::string driver, std::string path, int64_t vram) {
  GPUDevice d;
  d.Vendor = std::move(vendor);
  d.VendorID = std::move(vendorID);
  d.DeviceID = std::move(deviceID);
  d.Name = std::move(name);
  d.Driver = std::move(driver);
  d.Path = std::move(path);
  d.VRAMBytes = vram;
  return d;
}

void expectCards(const HardwareInfo& info, const std::vector<GPUDevice>& want) {
  EXPECT_EQ(info.OS, "linux");
  EXPECT_EQ(info.Arch, "amd64");
  // Stops here on a different count, since the loop indexes both lists by the wanted size. It
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(info.GPUs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base::json::dump(info.GPUs[i].toJson()), base::json::dump(want[i].toJson()));
  }
}

TEST(DetectHardwareTest, NvidiaCardTakesNameMemoryAndDriverVersionFromNvidiaSmi) {
  FixtureTree tree;
  FakeSysfs sys(tree);
  sys.device("0000:01:00.0", "0x030000", "0x10de", "0x2684", "nvidia");
  sys.drmCard("card0", "0000:01:00.0");
  // The script first saves its arguments, one to a line, and then prints one line of card details.
  tree.script("bin/nvidia-smi", "printf '%s\\n' \"$@\" > '" + tree.path("smi-args") +
                                    "'\nprintf 'NVIDIA GeForce RTX 4090, 24564, 550.54.14\\n'");

  HardwareInfo info = DetectHardware(sys.sources());
  expectCards(info, {card("nvidia", "10de", "2684", "NVIDIA GeForce RTX 4090", "550.54.14", sys.drm("card0"),
                          24564 * kMiB)});
  // Separate lines show that the two options arrive as separate arguments, not as one string.
  EXPECT_EQ(tree.read("smi-args"),
            "--query-gpu=name,memory.total,driver_version\n--format=csv,noheader,nounits\n");
  EXPECT_EQ(BackendVariantCandidates(info, "auto"), (Strings{"cuda", "vulkan", "cpu"}));

  // Without nvidia-smi the card keeps what sysfs and pci.ids gave.
  std::filesystem::remove(tree.path("bin/nvidia-smi"));
  // The driver is again the name from the sysfs link, and memory is 0 because this device has no
  // memory file.
  expectCards(DetectHardware(sys.sources()),
              {card("nvidia", "10de", "2684", "AD102 [GeForce RTX 4090]", "nvidia", sys.drm("card0"), 0)});
}

TEST(DetectHardwareTest, AmdCardWithMemoryFromSysfs) {
  FixtureTree tree;
  FakeSysfs sys(tree);
  sys.device("0000:03:00.0", "0x030000", "0x1002", "0x744c", "amdgpu");
  // This file is already in bytes (24560 MiB), so the value is expected back without scaling.
  sys.file("0000:03:00.0", "mem_info_vram_total", "25753026560\n");
  sys.drmCard("card1", "0000:03:00.0");
  // Connector folders match the card pattern but have no vendor file behind them.
  tree.link("sys/class/drm/card1-DP-1/device", sys.drm("card1"));
  // Leaves a file behind if it is ever started, which is how the test notices a needless run.
  tree.script("bin/nvidia-smi", "echo ran > '" + tree.path("smi-ran") + "'");

  HardwareInfo info = DetectHardware(sys.sources());
  expectCards(info, {card("amd", "1002", "744c", "Navi 31 [Radeon RX 7900 XT/7900 XTX]", "amdgpu",
                          sys.drm("card1"), 25753026560)});
  EXPECT_FALSE(std::filesystem::exists(tree.path("smi-ran"))) << "nvidia-smi runs only for NVIDIA cards";
  EXPECT_EQ(BackendVariantCandidates(info, ""), (Strings{"rocm", "vulkan", "cpu"}));
}

TEST(DetectHardwareTest, IntelCardFallsBackToLocalMemoryFile) {
  FixtureTree tree;
  FakeSysfs sys(tree);
  sys.device("0000:00:02.0", "0x030000", "0x8086", "0x56a0", "i915");
  // The zero makes linuxVRAMBytes go on to lmem_total_bytes, whose leading space and line end are
  // trimmed.
  sys.file("0000:00:02.0", "mem_info_vram_total", "0\n");
  sys.file("0000:00:02.0", "lmem_total_bytes", " 17079205888\n");
  sys.drmCard("card0", "0000:00:02.0");

  HardwareInfo info = DetectHardware(sys.sources());
  expectCards(info, {card("intel", "8086", "56a0", "DG2 [Arc A770]", "i915", sys.drm("card0"), 17079205888)});
  EXPECT_EQ(BackendVariantCandidates(info, "AUTO"), (Strings{"sycl", "vulkan", "cpu"}));
}

TEST(DetectHardwareTest, TwoCardsAndAControllerWithoutDrmNode) {
  FixtureTree tree;
  FakeSysfs sys(tree);
  sys.device("0000:00:02.0", "0x030000", "0x8086", "0x56a0", "i915");
  sys.drmCard("card0", "0000:00:02.0");
  // Upper-case vendor digits and class 0302 must still give an NVIDIA display card; otherwise it
  // would miss its nvidia-smi line.
  sys.device("0000:01:00.0", "0x030200", "0x10DE", "0x2684", "nouveau");
  sys.drmCard("card1", "0000:01:00.0");
  sys.device("0000:05:00.0", "0x038000", "0x1002", "0x744c", "");     // no DRM card, no driver
  sys.device("0000:06:00.0", "0x020000", "0x8086", "0x1533", "igb");  // a network card
  // One line more than there are NVIDIA cards; the extra one is ignored.
  tree.script("bin/nvidia-smi", "printf 'NVIDIA GeForce RTX 4090, 24564, 550.54.14\\nOther, 1, 2\\n'");

  HardwareInfo info = DetectHardware(sys.sources());
  // DRM cards come first, by path. The AMD controller has no DRM node, so it is appended with its
  // PCI folder as the path and, being unbound, with no driver. The network card fails the class
  // test.
  expectCards(info, {
                        card("intel", "8086", "56a0", "DG2 [Arc A770]", "i915", sys.drm("card0"), 0),
                        card("nvidia", "10de", "2684", "NVIDIA GeForce RTX 4090", "550.54.14",
                             sys.drm("card1"), 24564 * kMiB),
                        card("amd", "1002", "744c", "Navi 31 [Radeon RX 7900 XT/7900 XTX]", "",
                             sys.pci("0000:05:00.0"), 0),
                    });
  // The Intel card is listed first, yet cuda leads: the variants follow the fixed vendor order.
  EXPECT_EQ(BackendVariantCandidates(info, "auto"), (Strings{"cuda", "sycl", "rocm", "vulkan", "cpu"}));
}

TEST(DetectHardwareTest, IdenticalCardsAndIdenticalControllers) {
  FixtureTree tree;
  FakeSysfs sys(tree);
  sys.device("0000:01:00.0", "0x030000", "0x1002", "0x744c", "amdgpu");
  sys.drmCard("card0", "0000:01:00.0");
  sys.device("0000:02:00.0", "0x030000", "0x1002", "0x744c", "amdgpu");
  sys.drmCard("card1", "0000:02:00.0");
  // Two DRM cards are both listed; the first takes the pci.ids name.
  expectCards(
      DetectHardware(sys.sources()),
      {card("amd", "1002", "744c", "Navi 31 [Radeon RX 7900 XT/7900 XTX]", "amdgpu", sys.drm("card0"), 0),
       card("amd", "1002", "744c", "", "amdgpu", sys.drm("card1"), 0)});

  // Without DRM cards the two identical controllers collapse into one.
  std::filesystem::remove_all(tree.path("sys/class/drm"));
  // With the DRM folder gone, the controller at 01:00.0 is appended first. The one at 02:00.0 has
  // the same two ids, matches it and adds nothing.
  expectCards(DetectHardware(sys.sources()),
              {card("amd", "1002", "744c", "Navi 31 [Radeon RX 7900 XT/7900 XTX]", "amdgpu",
                    sys.pci("0000:01:00.0"), 0)});
}

TEST(DetectHardwareTest, DeviceNodesStandInForMissingSysfs) {
  FixtureTree tree;
  FakeSysfs sys(tree);
  // An empty plain file is enough, because detection asks only whether the node exists.
  tree.write("dev/dri/renderD128", "");
  HardwareInfo render = DetectHardware(sys.sources());
  expectCards(render, {card("unknown", "", "", "", "", tree.path("dev/dri/renderD128"), 0)});
  // The card has no vendor id, so no vendor's variant is offered, but a non-empty list still
  // brings in vulkan.
  EXPECT_EQ(BackendVariantCandidates(render, "auto"), (Strings{"vulkan", "cpu"}));

  // /dev/nvidia0 wins over the render node, and nvidia-smi fills the card in.
  tree.write("dev/nvidia0", "");
  tree.script("bin/nvidia-smi", "printf 'NVIDIA A100, 40960, 535.1\\n'");
  // The node card carries the NVIDIA vendor id, so nvidia-smi is run for it. The device id stays
  // empty, as the tool is not asked for one.
  expectCards(DetectHardware(sys.sources()),
              {card("nvidia", "10de", "", "NVIDIA A100", "535.1", tree.path("dev/nvidia0"), 40960 * kMiB)});
}

TEST(DetectHardwareTest, SlowNvidiaSmiIsStoppedAndLeavesTheCard) {
  FixtureTree tree;
  FakeSysfs sys(tree);
  sys.device("0000:01:00.0", "0x030000", "0x10de", "0x2684", "nvidia");
  sys.drmCard("card0", "0000:01:00.0");
  // With exec, sleep takes over the shell's process, so stopping that process stops the sleep as
  // well and leaves no child behind.
  tree.script("bin/nvidia-smi", "exec sleep 60");
  HardwareSources sources = sys.sources();
  // Far below the 60 seconds of sleep, so the limit is what ends the run, and shorter than the
  // default to keep the test quick.
  sources.nvidiaSmiLimit = std::chrono::milliseconds(200);
  expectCards(DetectHardware(sources),
              {card("nvidia", "10de", "2684", "AD102 [GeForce RTX 4090]", "nvidia", sys.drm("card0"), 0)});
}

TEST(DetectHardwareTest, ThisMachine) {
  HardwareInfo info = DetectHardware();
  EXPECT_EQ(info.OS, "linux");
  EXPECT_EQ(info.Arch, "amd64");
  Strings candidates = BackendVariantCandidates(info, "auto");
  // Must hold before back() is called, which is undefined on an empty vector.
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.back(), "cpu");
  // Only the empty case has one exact answer; with cards present the list depends on their
  // vendors.
  if (info.GPUs.empty()) {
    EXPECT_EQ(candidates, Strings{"cpu"});
  }
}

// The set of existing nodes is passed in as a function, so the table can use real /dev paths
// without touching the computer's own devices.
TEST(DeviceFallbacksTest, AddsNodeCardsOnlyWhereSysfsFoundNone) {
  GPUDevice nvidiaCard = card("nvidia", "10de", "2684", "", "nvidia", "/sys/class/drm/card0", 0);
  GPUDevice amdCard = card("amd", "1002", "744c", "", "amdgpu", "/sys/class/drm/card0", 0);
  GPUDevice nodeCard = card("nvidia", "10de", "", "", "nvidia", "/dev/nvidia0", 0);
  GPUDevice renderCard = card("unknown", "", "", "", "", "/dev/dri/renderD128", 0);
  struct Case {
    const char* name;
    std::vector<GPUDevice> cards;
    Strings nodes;
    std::vector<GPUDevice> want;
  } cases[] = {
      {"no nodes", {}, {}, {}},
      {"nvidia node", {}, {"/dev/nvidia0"}, {nodeCard}},
      {"both nodes: the list is no longer empty", {}, {"/dev/nvidia0", "/dev/dri/renderD128"}, {nodeCard}},
      {"nvidia node beside an nvidia card", {nvidiaCard}, {"/dev/nvidia0"}, {nvidiaCard}},
      {"nvidia node beside an amd card", {amdCard}, {"/dev/nvidia0"}, {amdCard, nodeCard}},
      {"render node beside a card", {amdCard}, {"/dev/dri/renderD128"}, {amdCard}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exists = [&](const std::string& p) {
      return std::find(c.nodes.begin(), c.nodes.end(), p) != c.nodes.end();
    };
    EXPECT_EQ(addLinuxDeviceFallbacks(c.cards, "/dev", exists), c.want);
  }
}

TEST(NvidiaDetailsTest, PairsLinesWithNvidiaCardsByPosition) {
  // The three memory sizes 5, 7 and 9 differ, so a value kept from before can be told from one
  // written to the wrong card. The AMD card stands first to show that it uses up no line.
  GPUDevice amd = card("amd", "1002", "744c", "Radeon", "amdgpu", "a", 5);
  GPUDevice first = card("nvidia", "10de", "2684", "pci name", "nvidia", "b", 7);
  GPUDevice second = card("nvidia", "10de", "2684", "pci name", "nvidia", "c", 9);
  // In the comma case, "Card, Pro, 100, 1.0" splits into four fields, so the first card is left
  // alone while the second still gets line B. With "[N/A]" the name and version are taken and only
  // the memory stays at 7.
  struct Case {
    const char* name;
    const char* output;
    GPUDevice wantFirst, wantSecond;
  } cases[] = {
      {"both lines", "A, 100, 1.0\nB, 200, 2.0\n",
       card("nvidia", "10de", "2684", "A", "1.0", "b", 100 * kMiB),
       card("nvidia", "10de", "2684", "B", "2.0", "c", 200 * kMiB)},
      {"memory not a number keeps sysfs memory", "A, [N/A], 1.0",
       card("nvidia", "10de", "2684", "A", "1.0", "b", 7), second},
      {"comma in the name keeps the card", "Card, Pro, 100, 1.0\nB, 200, 2.0", first,
       card("nvidia", "10de", "2684", "B", "2.0", "c", 200 * kMiB)},
      {"fewer lines than cards", "A, 100, 1.0", card("nvidia", "10de", "2684", "A", "1.0", "b", 100 * kMiB),
       second},
      {"no output", "", first, second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GPUDevice> cards = {amd, first, second};
    applyNVIDIADetails(cards, c.output);
    EXPECT_EQ(cards[0], amd);
    EXPECT_EQ(cards[1], c.wantFirst);
    EXPECT_EQ(cards[2], c.wantSecond);
  }
}

TEST(BackendVariantCandidatesTest, RequestsAndVendorIds) {
  HardwareInfo mixed;
  // The id "0x10DE" is not in normal form on purpose: the vendor test has to cope with the prefix
  // and the capitals.
  mixed.GPUs = {card("nvidia", "0x10DE", "", "", "", "", 0), card("intel", "8086", "", "", "", "", 0)};
  HardwareInfo none;
  struct Case {
    const char* request;
    // A reference, so both HardwareInfo objects are declared before the table and outlive it.
    const HardwareInfo& hardware;
    Strings want;
  } cases[] = {
      {"auto", mixed, {"cuda", "sycl", "vulkan", "cpu"}},
      {"  Auto\t", mixed, {"cuda", "sycl", "vulkan", "cpu"}},
      {"", none, {"cpu"}},
      {" CUDA ", none, {"cuda"}},
      {"metal", mixed, {"metal"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(BackendVariantCandidates(c.hardware, c.request), c.want);
  }
}

TEST(HardwareIdsTest, VendorWordsAndIdFiles) {
  // "0X10de" is unknown because the prefix is removed before lower-casing, and only in its
  // lower-case form.
  struct Case {
    const char* id;
    const char* word;
  } cases[] = {{"10de", "nvidia"},    {"0x10DE", "nvidia"}, {"1002", "amd"},    {"8086", "intel"},
               {"0X10de", "unknown"}, {"", "unknown"},      {"1234", "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(hardwareVendorName(c.id), c.word);
  }

  FixtureTree tree;
  EXPECT_EQ(readHardwareID(tree.write("upper", "0x10DE\n")).value(), "10de");
  EXPECT_EQ(readHardwareID(tree.write("plain", " 744c ")).value(), "744c");
  std::string empty = tree.write("empty", " \n");
  // The message carries the full path, so the path is kept in a variable for the comparison.
  EXPECT_EQ(readHardwareID(empty).error().text(), "empty hardware id in " + empty);
  // A missing file must keep its own read error and not be reported as an empty id.
  EXPECT_TRUE(readHardwareID(tree.path("missing")).error().isNotExist());
}

TEST(PCINamesTest, LooksUpDevicesUnderTheirVendor) {
  PCINames names{std::string(kPCIIds)};
  // The pair 1002 and 56a0 shows that a device counts only inside its own vendor's block, although
  // 56a0 is listed under 8086.
  struct Case {
    const char* vendor;
    const char* device;
    const char* want;
  } cases[] = {
      {"10de", "2684", "AD102 [GeForce RTX 4090]"},
      {"8086", "56a0", "DG2 [Arc A770]"},
      {"1002", "56a0", ""},  // a device of another vendor
      {"8086", "1028", ""},  // only a subsystem line has it
      {"10DE", "2684", ""},  // ids must be in normal form
      {"10de", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + ":" + c.device);
    EXPECT_EQ(names.lookup(c.vendor, c.device), c.want);
  }
  EXPECT_EQ(PCINames().lookup("10de", "2684"), "");
}

TEST(PCINamesTest, LoadsTheFirstUsableFile) {
  FixtureTree tree;
  // Exactly 8 MiB, one byte more than is accepted. Were it loaded, the lookup below would return
  // "", since the text is a single comment line.
  std::string big = tree.write("big.ids", std::string(8 * 1024 * 1024, '#'));
  std::string good = tree.write("good.ids", kPCIIds);
  EXPECT_EQ(loadPCINames({tree.path("missing.ids"), big, good}).lookup("10de", "2684"),
            "AD102 [GeForce RTX 4090]");
  // When no file is usable the result is an empty PCINames, not an error.
  EXPECT_TRUE(loadPCINames({tree.path("missing.ids"), big}).empty());
}

}  // namespace
}  // namespace tovrel::provider
