/*
 * Checks the device functions against exact results and message texts. Small shell scripts in a
 * FixtureTree stand in for the engine, so the probe and listing tests run real processes with real
 * exit codes and time-outs. The choice, note and environment tests work on hand-built hardware and
 * device lists, mostly as tables whose case name is shown on failure. The helpers and the three
 * constant devices below are shared; each test that needs files builds its own tree.
 */
#include "agent/internal/provider/engine/devices.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/internal/provider/controlproto/node_config.h"
#include "agent/internal/provider/host/fixture_tree_test.h"
#include "agent/internal/provider/host/hardware.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// Success becomes "", so a table can hold the expected outcome as one string.
std::string errorOf(const base::Status& st) { return st ? "" : st.error().text(); }

GPUDevice card(std::string vendorID, std::string driver, std::string name = "", int64_t vram = 0) {
  GPUDevice c;
  // Must run before the next line, which moves vendorID away.
  c.Vendor = hardwareVendorName(vendorID);
  c.VendorID = std::move(vendorID);
  c.Driver = std::move(driver);
  c.Name = std::move(name);
  c.VRAMBytes = vram;
  return c;
}

// Uses "linux" because driverMissing reports false on any other system.
HardwareInfo linuxWith(std::vector<GPUDevice> cards) {
  return HardwareInfo{"linux", "amd64", std::move(cards)};
}

// Two NVIDIA devices of different size and one AMD device, so that a choice by memory and a choice
// by vendor give different answers.
const EngineDevice kNvidiaSmall{"CUDA0", "NVIDIA GeForce RTX 3070", 8 * kGiB, 0};
const EngineDevice kNvidiaLarge{"CUDA1", "NVIDIA GeForce RTX 4090", 24 * kGiB, 0};
const EngineDevice kRadeon{"Vulkan1", "AMD Radeon RX 7800 XT (RADV NAVI32)", 16 * kGiB, 0};

// The automatic choice is written as the empty string; the word "auto" is not accepted, and
// neither letter case nor a leading space is forgiven.
TEST(EngineDevices, ChoicesAndVendorWords) {
  for (std::string_view valid : {"", "nvidia", "amd", "intel", "cpu"})
    EXPECT_TRUE(ValidCompute(valid)) << valid;
  for (std::string_view invalid : {"auto", "NVIDIA", "vulkan", " cpu"})
    EXPECT_FALSE(ValidCompute(invalid)) << invalid;
  EXPECT_EQ(ComputeCandidates("amd"), (std::vector<std::string>{"rocm", "vulkan"}));
  EXPECT_EQ(ComputeCandidates("cpu"), (std::vector<std::string>{"cpu"}));
  EXPECT_TRUE(ComputeCandidates("").empty());
  EXPECT_EQ(computeVendor("cpu"), "");

  // The two names that mention two vendors pin the order of the tests in vendorInName: nvidia
  // before intel, intel before amd.
  const struct {
    const char* name;
    const char* vendor;
  } names[] = {
      {"NVIDIA GeForce RTX 4090", "nvidia"},
      {"Quadro P2000", "nvidia"},
      {"Intel(R) Arc(tm) A770", "intel"},
      {"AMD Radeon RX 7800 XT", "amd"},
      {"radeon 780m", "amd"},
      {"NVIDIA card next to an AMD one", "nvidia"},
      {"Intel host with Radeon", "intel"},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", ""},
  };
  for (const auto& c : names) EXPECT_EQ(vendorInName(c.name), c.vendor) << c.name;
}

TEST(EngineDevices, ParsesListedDevices) {
  // Covers indented and unindented lines, one and two carriage returns, and sizes given in full,
  // in part and not at all. The three CPU lines are dropped in two ways: "CPU:" has no digits and
  // fails the pattern, while "cpu0" and "Cpu1" match it and fall to the prefix test.
  const std::string output =
      "ggml_vulkan: Found 2 Vulkan devices:\n"
      "Available devices:\n"
      "  Vulkan0: AMD Radeon RX 7800 XT (RADV NAVI32) (16368 MiB, 15000 MiB free)\r\n"
      "  Vulkan1: Intel(R) Graphics (4096 MiB)\n"
      "CUDA0: NVIDIA GeForce RTX 4090\r\r\n"
      "  CPU: AMD Ryzen 9 (64000 MiB, 60000 MiB free)\n"
      "  cpu0: anything\n"
      "  Cpu1: anything\n"
      "Vulkan0: AMD Radeon RX 7800 XT (RADV NAVI32) (16368 MiB, 15000 MiB free)\n"
      "not a device line\n";
  // The repeated Vulkan0 line appears twice because the parser keeps duplicates. A missing free or
  // total size reads as 0.
  const std::vector<EngineDevice> expected = {
      {"Vulkan0", "AMD Radeon RX 7800 XT (RADV NAVI32)", 16368 * kMiB, 15000 * kMiB},
      {"Vulkan1", "Intel(R) Graphics", 4096 * kMiB, 0},
      {"CUDA0", "NVIDIA GeForce RTX 4090", 0, 0},
      {"Vulkan0", "AMD Radeon RX 7800 XT (RADV NAVI32)", 16368 * kMiB, 15000 * kMiB},
  };
  EXPECT_EQ(ParseEngineDevices(output), expected);
  EXPECT_EQ(expected[0].Vendor(), "amd");
  EXPECT_TRUE(ParseEngineDevices("").empty());
}

// A null script stands for the long-line case, whose text is put together at run time. An empty
// error means that the probe must pass.
struct ProbeCase {
  const char* name;
  const char* script;
  std::vector<std::string> words;
  std::string error;
};

TEST(EngineDevices, ProbeChecksTheProfilesProofWords) {
  FixtureTree tree;
  // With "failed " in front the line has 257 bytes. The cut at 200 keeps those 7 bytes and 193 of
  // the x characters, and the ellipsis is added after the cut.
  const std::string longLine(250, 'x');
  // In "error line as detail" the heading holds no failure word, so the second line is quoted,
  // trimmed at both ends. In "engine fails" the proof word is printed, yet exit status 3 decides.
  const ProbeCase cases[] = {
      {"word in any case", "echo 'ggml_VULKAN: found 1 device'", {"Vulkan"}, ""},
      {"word on standard error", "echo 'Vulkan0: card' >&2", {"rocm", "vulkan"}, ""},
      {"no proof words asked", "true", {}, ""},
      {"profile environment reaches the probe", "echo \"$GGML_PROBE_MARK\"", {"marked"}, ""},
      {"error line as detail",
       "echo 'Available devices:'; echo '   load_backend: Error: no device   '",
       {"Vulkan"},
       "backend profile \"linux-vulkan\" did not detect its accelerator: load_backend: Error: no device"},
      {"no usable device",
       "echo 'No usable GPU found'",
       {"cuda"},
       "backend profile \"linux-vulkan\" did not detect its accelerator: No usable GPU found"},
      {"long error line cut",
       nullptr,
       {"Vulkan"},
       "backend profile \"linux-vulkan\" did not detect its accelerator: failed " + longLine.substr(0, 193) +
           "…"},
      {"silent success without the word",
       "exit 0",
       {"Vulkan"},
       "backend profile \"linux-vulkan\" did not detect its accelerator"},
      {"engine fails", "echo Vulkan; exit 3", {"Vulkan"}, "backend device probe failed: exit status 3"},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledBackend installed;
    installed.ProfileID = "linux-vulkan";
    installed.ExecutablePath =
        tree.script(std::string("probe-") + c.name, c.script ? c.script : "echo 'failed " + longLine + "'");
    installed.ProbeArguments = {"--list-devices"};
    installed.ProbeContainsAny = c.words;
    // Set for each case, but only the script that echoes the variable depends on it; its proof
    // word can come from nowhere else.
    installed.Environment = {{"GGML_PROBE_MARK", "marked"}};
    EXPECT_EQ(errorOf(ProbeBackend(base::Context::background(), installed)), c.error);
  }

  InstalledBackend noProbe;  // nothing is run: the executable does not even exist
  noProbe.ExecutablePath = tree.path("missing");
  noProbe.ProbeContainsAny = {"Vulkan"};
  EXPECT_EQ(errorOf(ProbeBackend(base::Context::background(), noProbe)), "");

  // The same absent executable, now with arguments, so a run is attempted. Only the start of the
  // message is compared, since the rest describes the failure to start.
  InstalledBackend missing = noProbe;
  missing.ProbeArguments = {"--list-devices"};
  EXPECT_TRUE(errorOf(ProbeBackend(base::Context::background(), missing))
                  .starts_with("backend device probe failed: "));
}

// The caller allows 300 ms, the script sleeps for 30 s and the probe's own limit is 20 s, so the
// time-out seen here comes from the caller's context.
TEST(EngineDevices, ProbeTimesOutAtTheCallersDeadline) {
  FixtureTree tree;
  InstalledBackend installed;
  installed.ExecutablePath = tree.script("slow", "sleep 30");
  installed.ProbeArguments = {"--list-devices"};
  installed.ProbeContainsAny = {"Vulkan"};
  auto [ctx, cancel] =
      base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(300));
  EXPECT_EQ(errorOf(ProbeBackend(ctx, installed)), "backend device probe timed out");
  cancel();
}

TEST(EngineDevices, ListingRunsListDevicesAndFailsToEmpty) {
  FixtureTree tree;
  InstalledBackend installed;
  // The script exits with 9 unless its arguments are exactly --list-devices, so a non-empty result
  // also proves what was passed.
  installed.ExecutablePath = tree.script("lister",
                                         "[ \"$*\" = --list-devices ] || exit 9\necho 'Available "
                                         "devices:'\necho '  Vulkan0: AMD Radeon (8192 MiB)'");
  EXPECT_EQ(ListEngineDevices(base::Context::background(), installed),
            (std::vector<EngineDevice>{{"Vulkan0", "AMD Radeon", 8192 * kMiB, 0}}));

  // Prints a valid device line and then fails, which shows that the exit status outweighs the
  // output.
  installed.ExecutablePath = tree.script("broken", "echo '  Vulkan0: AMD Radeon (8192 MiB)'; exit 1");
  const auto none = ListEngineDevices(base::Context::background(), installed);
  EXPECT_TRUE(none.empty());

  // A failed listing leaves the cache alone, and the automatic choice leaves the device to the engine.
  saveEngineDevices(tree.root(), {kRadeon});
  saveEngineDevices(tree.root(), none);
  EXPECT_EQ(loadEngineDevices(tree.root()), std::vector<EngineDevice>{kRadeon});
  // No device is listed although a driven AMD card is present; the result is a success with an
  // empty ID, not an error.
  auto device = ResolveEngineDevice(none, "", linuxWith({card("1002", "amdgpu")}));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->ID, "");
}

TEST(EngineDevices, CacheFile) {
  FixtureTree tree;
  const std::string path = tree.path("engine-devices.json");
  // No file has been written yet, and a missing cache reads as an empty list.
  EXPECT_TRUE(loadEngineDevices(tree.root()).empty());

  // The second device has sizes of 0, so both size keys must be absent from its JSON. For the
  // first, 16 GiB is written as 17179869184 bytes.
  saveEngineDevices(tree.root(),
                    {{"Vulkan0", "AMD Radeon", 16 * kGiB, 15 * kGiB}, {"CUDA0", "NVIDIA", 0, 0}});
  EXPECT_EQ(tree.read("engine-devices.json"),
            R"([{"id":"Vulkan0","name":"AMD Radeon","total_bytes":17179869184,"free_bytes":16106127360},)"
            R"({"id":"CUDA0","name":"NVIDIA"}])");
  // Checks that only the owner can read and write the file.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(loadEngineDevices(tree.root()).size(), 2u);

  // Each content replaces the cache file directly. A single element of the wrong type empties the
  // result, while an unknown key and absent sizes do no harm.
  const struct {
    const char* name;
    std::string content;
    size_t count;
  } files[] = {
      {"unknown keys ignored", R"([{"id":"Vulkan0","name":"AMD","vendor":"amd"}])", 1},
      {"malformed", "[{\"id\":", 0},
      {"not a list", R"({"id":"Vulkan0"})", 0},
      {"wrong type", R"([{"id":"Vulkan0","total_bytes":"big"}])", 0},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    tree.write("engine-devices.json", f.content);
    EXPECT_EQ(loadEngineDevices(tree.root()).size(), f.count);
  }

  // Builds a list of n minimal devices: for 2 it is
  // [{"id":"Vulkan0","name":"AMD"},{"id":"Vulkan1","name":"AMD"}].
  auto listOf = [](size_t n) {
    std::string text = "[";
    for (size_t i = 0; i < n; ++i)
      text += std::string(i ? "," : "") + R"({"id":"Vulkan)" + std::to_string(i) + R"(","name":"AMD"})";
    return text + "]";
  };
  // The limit itself is still accepted; one entry more gives an empty list, not the first 16.
  tree.write("engine-devices.json", listOf(16));
  EXPECT_EQ(loadEngineDevices(tree.root()).size(), 16u);
  tree.write("engine-devices.json", listOf(17));
  EXPECT_TRUE(loadEngineDevices(tree.root()).empty());

  saveEngineDevices("", {kRadeon});  // no state directory: nothing written anywhere
}

TEST(EngineDevices, PreferredVendorAndDriverState) {
  EXPECT_TRUE(driverMissing("linux", card("10de", "nouveau")));
  EXPECT_TRUE(driverMissing("linux", card("1002", "")));
  // An AMD card that names nouveau counts as driven, because that driver is held against NVIDIA
  // cards only.
  EXPECT_FALSE(driverMissing("linux", card("1002", "nouveau")));
  EXPECT_FALSE(driverMissing("darwin", card("10de", "")));

  // The NVIDIA card wins from second place. In the next line it loses only because nouveau counts
  // as no driver.
  EXPECT_EQ(preferredVendor(linuxWith({card("1002", "amdgpu"), card("10de", "550.54")})), "nvidia");
  EXPECT_EQ(preferredVendor(linuxWith({card("10de", "nouveau"), card("1002", "amdgpu")})), "amd");
  EXPECT_EQ(preferredVendor(linuxWith({card("8086", "i915")})), "");
  EXPECT_EQ(preferredVendor(linuxWith({card("10DE", "550.54")})), "");  // ids are compared exactly
}

TEST(EngineDevices, ResolvesTheDeviceForTheChoice) {
  // AMD comes first in detection order, so the automatic case that ends at CUDA0 shows that vendor
  // preference outweighs that order.
  const HardwareInfo both = linuxWith({card("1002", "amdgpu"), card("10de", "550.54")});
  const struct {
    const char* name;
    std::vector<EngineDevice> devices;
    const char* compute;
    HardwareInfo hardware;
    std::string id;
    std::string error;
  } cases[] = {
      {"vendor choice takes the most memory",
       {kNvidiaSmall, kRadeon, kNvidiaLarge},
       "nvidia",
       both,
       "CUDA1",
       ""},
      {"a tie keeps the first",
       {kNvidiaSmall, {"CUDA9", "NVIDIA GeForce", 8 * kGiB, 0}},
       "nvidia",
       both,
       "CUDA0",
       ""},
      {"vendor not listed",
       {kRadeon},
       "nvidia",
       both,
       "",
       "the engine does not see the chosen graphics card (nvidia)"},
      {"vendor choice with no devices",
       {},
       "intel",
       both,
       "",
       "the engine does not see the chosen graphics card (intel)"},
      {"automatic with one device", {kRadeon}, "", both, "", ""},
      {"automatic prefers the driven NVIDIA card", {kRadeon, kNvidiaSmall}, "", both, "CUDA0", ""},
      {"automatic without a preferred card",
       {kRadeon, kNvidiaSmall},
       "",
       linuxWith({card("8086", "i915")}),
       "",
       ""},
      {"automatic, preferred vendor not listed",
       {kRadeon, kRadeon},
       "",
       linuxWith({card("10de", "550.54")}),
       "",
       ""},
      {"cpu choice", {kRadeon, kNvidiaSmall}, "cpu", both, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = ResolveEngineDevice(c.devices, c.compute, c.hardware);
    if (!c.error.empty()) {
      ASSERT_FALSE(device);
      EXPECT_EQ(device.error().text(), c.error);
      // The text has been wrapped with the vendor word by now, so this shows that the marker
      // survives further down the chain.
      EXPECT_TRUE(device.error().is(errEngineDeviceUnseen()));
      continue;
    }
    ASSERT_TRUE(device) << device.error().text();
    EXPECT_EQ(device->ID, c.id);
  }
}

TEST(EngineDevices, UnseenCardNote) {
  const std::string nvidiaDriver =
      "the NVIDIA driver is not active for this card; it may already be installed (use Collect diagnostics "
      "in "
      "About this computer to check the module, Secure Boot and driver builds)";
  const std::string linuxHint =
      "; use Collect diagnostics in About this computer to check the driver, Vulkan and the engine's device "
      "list";
  // The same kind of card as in the Linux cases, but here the note must end without the
  // diagnostics hint.
  HardwareInfo darwinAMD{"darwin", "arm64", {card("1002", "amdgpu")}};
  // In "nouveau card" the AMD card is driven and listed, yet the driver note still appears. "A
  // choice is set" has the same nouveau card and stays silent, because notes belong to the
  // automatic choice.
  const struct {
    const char* name;
    std::vector<EngineDevice> devices;
    const char* compute;
    HardwareInfo hardware;
    std::string note;
  } cases[] = {
      {"nouveau card",
       {kRadeon},
       "",
       linuxWith({card("10de", "nouveau"), card("1002", "amdgpu")}),
       nvidiaDriver},
      {"NVIDIA card unseen",
       {kRadeon},
       "",
       linuxWith({card("10de", "550.54")}),
       "the engine does not see this computer's NVIDIA graphics card" + linuxHint},
      {"AMD card unseen elsewhere",
       {},
       "",
       darwinAMD,
       "the engine does not see this computer's AMD graphics card"},
      {"preferred card seen", {kNvidiaSmall}, "", linuxWith({card("10de", "550.54")}), ""},
      {"a choice is set", {}, "nvidia", linuxWith({card("10de", "nouveau")}), ""},
      {"no preferred card", {}, "", linuxWith({card("8086", "i915")}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unseenCardNote(c.devices, c.compute, c.hardware), c.note);
  }
}

TEST(EngineDevices, HostRowsOnePerVendor) {
  // Two NVIDIA cards test that the first one makes the row: 8 GiB is expected, not 24. The card
  // with ID 1b36 belongs to none of the three vendors and gets no row.
  const HardwareInfo hardware = linuxWith({
      card("10de", "550.54", "", 8 * kGiB),
      card("8086", "", "Intel UHD 770", 0),
      card("10de", "550.54", "Second NVIDIA", 24 * kGiB),
      card("1b36", "qxl", "Virtual card", 0),
      card("1002", "amdgpu", std::string(200, 'r'), 4 * kGiB),
  });
  // The NVIDIA row falls back to a generic name because its card has none and the nameless CUDA0
  // device cannot be matched. The AMD row takes the engine's name and the larger size, 16 GiB over
  // 4 GiB.
  const std::vector<HostDevice> expected = {
      {"nvidia", "NVIDIA graphics", 8 * kGiB, ""},
      {"intel", "Intel UHD 770", 0, "driver_missing"},
      {"amd", "AMD Radeon RX 7800 XT (RADV NAVI32)", 16 * kGiB, ""},
  };
  // Devices that name no vendor tell nothing about a card.
  EXPECT_EQ(hostDevices(hardware, {{"Vulkan9", "llvmpipe", 0, 0}, {"CUDA0", "", 6 * kGiB, 0}, kRadeon}),
            expected);

  // Without engine devices the card's own 200-byte name is used and cut to 160.
  const auto rows = hostDevices(linuxWith({card("1002", "amdgpu", std::string(200, 'r'))}), {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, std::string(160, 'r'));
}

TEST(EngineDevices, VulkanMemoryPolicyForOneNvidiaDriver) {
  InstalledBackend vulkan;
  vulkan.Accelerator = "vulkan";
  // An unrelated variable, there to show that the build's other settings are carried over when the
  // policy is added.
  vulkan.Environment = {{"GGML_VK_VISIBLE_DEVICES", "0"}};
  const HardwareInfo affected = linuxWith({card("10de", "610.57.04")});
  const EngineDevice nvidia{"Vulkan0", "NVIDIA GeForce RTX 4090", 0, 0};
  const std::map<std::string, std::string> withPolicy = {{"GGML_VK_DISABLE_HOST_VISIBLE_VIDMEM", "1"},
                                                         {"GGML_VK_VISIBLE_DEVICES", "0"}};
  InstalledBackend cuda = vulkan;
  cuda.Accelerator = "cuda";
  InstalledBackend profileSets = vulkan;
  // The value is the opposite of what the policy would set, so an overwrite would show.
  profileSets.Environment["GGML_VK_DISABLE_HOST_VISIBLE_VIDMEM"] = "0";
  const std::vector<std::string> plain = {"PATH=/usr/bin"};

  const struct {
    const char* name;
    HardwareInfo hardware;
    // A reference to one of the builds above, not a copy, so the final check on vulkan sees the
    // very object that was passed in.
    const InstalledBackend& installed;
    EngineDevice device;
    std::vector<EngineDevice> devices;
    std::vector<std::string> inherited;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"resolved NVIDIA device", affected, vulkan, nvidia, {}, plain, withPolicy},
      {"the only listed device", affected, vulkan, {}, {nvidia}, plain, withPolicy},
      {"two listed, none resolved", affected, vulkan, {}, {nvidia, nvidia}, plain, vulkan.Environment},
      {"other driver version",
       linuxWith({card("10de", "610.57.05")}),
       vulkan,
       nvidia,
       {},
       plain,
       vulkan.Environment},
      {"AMD device", affected, vulkan, kRadeon, {}, plain, vulkan.Environment},
      {"CUDA build", affected, cuda, nvidia, {}, plain, cuda.Environment},
      {"profile sets it", affected, profileSets, nvidia, {}, plain, profileSets.Environment},
      {"agent sets it, even empty",
       affected,
       vulkan,
       nvidia,
       {},
       {"GGML_VK_DISABLE_HOST_VISIBLE_VIDMEM="},
       vulkan.Environment},
      {"not Linux",
       HardwareInfo{"darwin", "arm64", affected.GPUs},
       vulkan,
       nvidia,
       {},
       plain,
       vulkan.Environment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The inherited environment is passed in, so variables set where the tests run cannot change
    // the result.
    EXPECT_EQ(managedBackendEnvironment(c.hardware, c.installed, c.device, c.devices, c.inherited),
              c.expected);
  }
  EXPECT_EQ(vulkan.Environment.size(), 1u);  // the build's own map is never changed
}

}  // namespace
}  // namespace tovrel::provider
