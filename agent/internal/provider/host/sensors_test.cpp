/*
 * Checks the sensor code from parsing up to the full sampling path, with fixture files in place of
 * the DRM tree and a shell script in place of nvidia-smi. The tests pass these through
 * SensorSources or as a root folder, so no graphics card is needed. Expected readings are built
 * with sample and compared as whole values.
 */
#include "agent/internal/provider/host/sensors.h"

#include <gtest/gtest.h>

#include "agent/internal/provider/host/fixture_tree_test.h"

namespace tovrel::provider {
namespace {

using testtree::FixtureTree;

HostSensors sample(int64_t temperature, int64_t utilization, int64_t memory) {
  HostSensors s;
  s.TemperatureC = temperature;
  s.UtilizationPercent = utilization;
  s.MemoryUsedBytes = memory;
  return s;
}

// A missing temperature voids the reading, while a missing load or memory value becomes 0. The
// line "200, 250, -5" shows both upper limits and the lower one for memory. Two or four fields
// give nothing, and of two cards the first line counts.
TEST(NvidiaSensorsTest, ParsesTheFirstCardAndClampsValues) {
  struct Case {
    const char* output;
    std::optional<HostSensors> want;
  } cases[] = {
      {"45, 37, 1024\n60, 99, 2048\n", sample(45, 37, 1073741824)},
      {"  45,37,1024  ", sample(45, 37, 1073741824)},
      {"[N/A], 37, 1024", std::nullopt},
      {"45, [N/A], 1024", sample(45, 0, 1073741824)},
      {"45, 37, [N/A]", sample(45, 37, 0)},
      {"200, 250, -5", sample(150, 100, 0)},
      {"-3, -1, 0", sample(0, 0, 0)},
      {"45, 37", std::nullopt},
      {"45, 37, 1, 2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parseNVIDIASensors(c.output), c.want);
  }
  // A memory value of 0 is left out of the JSON.
  EXPECT_EQ(base::json::dump(sample(150, 100, 0).toJson()),
            R"({"temperature_c":150,"utilization_percent":100})");
}

TEST(DrmSensorsTest, ReadsTheFirstCardOfTheVendorWithATemperature) {
  FixtureTree tree;
  // card0: Intel; card1: AMD whose first hwmon has no usable temperature; card2: AMD, unused.
  tree.write("drm/card0/device/vendor", "0x8086\n");
  // 999 / 1000 is 0 in integer division, so this card reports 0 degrees, which still counts as a
  // reading.
  tree.write("drm/card0/device/hwmon/hwmon3/temp1_input", "999\n");
  tree.write("drm/card1/device/vendor", "0x1002\n");
  // This text is no number, so the reader must move on to hwmon2 of the same card.
  tree.write("drm/card1/device/hwmon/hwmon1/temp1_input", "n/a\n");
  tree.write("drm/card1/device/hwmon/hwmon2/temp1_input", "45500\n");
  tree.write("drm/card1/device/gpu_busy_percent", "37\n");
  tree.write("drm/card1/device/mem_info_vram_used", "1073741824\n");
  tree.write("drm/card2/device/vendor", "0x1002\n");
  // If the reader picked this card, the sample would show 80 degrees instead of 45.
  tree.write("drm/card2/device/hwmon/hwmon0/temp1_input", "80000\n");
  const std::string root = tree.path("drm");

  EXPECT_EQ(readDRMSensors(root, "amd"), sample(45, 37, 1073741824));
  // Without busy and memory files the sample still comes, with zeros.
  EXPECT_EQ(readDRMSensors(root, "intel"), sample(0, 0, 0));
  // The DRM reader knows no ID for this word and returns before it looks at the folder.
  EXPECT_EQ(readDRMSensors(root, "nvidia"), std::nullopt);
  EXPECT_EQ(readDRMSensors(tree.path("missing"), "amd"), std::nullopt);

  // -4000 / 1000 = -4, which is raised to 0; a negative temperature is still a reading.
  tree.write("drm/card0/device/hwmon/hwmon3/temp1_input", "-4000\n");
  EXPECT_EQ(readDRMSensors(root, "intel"), sample(0, 0, 0));
  // The card has no other hwmon folder, and card0 is the one Intel card in the tree, so nothing is
  // left to try.
  tree.write("drm/card0/device/hwmon/hwmon3/temp1_input", "nope\n");
  EXPECT_EQ(readDRMSensors(root, "intel"), std::nullopt);
}

// The cases go down the order of precedence, each leaving the stronger hints empty or unusable so
// that the next one decides. In the first case every hint names a vendor, yet the cpu engine wins.
TEST(SensorVendorTest, ChoosesTheCardThatRunsTheModel) {
  GPUDevice amd;
  amd.Vendor = "amd";
  amd.VendorID = "1002";
  amd.Driver = "amdgpu";
  GPUDevice other;
  other.VendorID = "abcd";
  HardwareInfo amdOnly;
  // The card with the unknown ID stands first, so the search has to pass it to reach the second.
  amdOnly.GPUs = {other, amd};

  struct Case {
    const char* name;
    std::string engine, deviceVendor, compute, preferred;
    HardwareInfo hardware;
    std::string want;
  } cases[] = {
      {"cpu engine never has sensors", "cpu", "nvidia", "nvidia", "nvidia", amdOnly, ""},
      {"engine device names the vendor over the compute choice", "vulkan", "amd", "nvidia", "", {}, "amd"},
      {"compute cpu", "vulkan", "", "cpu", "nvidia", amdOnly, ""},
      {"compute names a vendor", "vulkan", "", "intel", "nvidia", amdOnly, "intel"},
      {"preferred vendor of the hardware", "vulkan", "", "", "nvidia", amdOnly, "nvidia"},
      {"first card of a known vendor", "vulkan", "", "", "", amdOnly, "amd"},
      {"nothing known", "vulkan", "", "auto", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SensorInputs in;
    in.phase = "serving";
    in.engine = c.engine;
    in.deviceVendor = c.deviceVendor;
    in.settings = [&] { return SensorSettings{c.compute, c.hardware, c.preferred}; };
    EXPECT_EQ(sensorVendor(in), c.want);
  }
}

TEST(SampleSensorsTest, ReadsOnlyWhileLoadingOrServing) {
  FixtureTree tree;
  // The script records its arguments and prints one card. The ">" overwrites the record, so after
  // two runs the file still holds one line.
  tree.script("bin/nvidia-smi", "echo \"$@\" > '" + tree.path("smi-args") + "'\nprintf '45, 37, 1024\\n'");
  SensorSources sources;
  sources.searchPath = tree.path("bin");
  sources.drmRoot = tree.path("drm");

  // Counts the calls of the callback, to show that phases without sampling do not copy the
  // settings.
  int settingsCopies = 0;
  SensorInputs in;
  in.engine = "cuda";
  in.settings = [&] {
    ++settingsCopies;
    return SensorSettings{"nvidia", {}, ""};
  };
  for (const char* phase : {"idle", "starting", "stopping", "downloading", ""}) {
    SCOPED_TRACE(phase);
    in.phase = phase;
    EXPECT_EQ(SampleSensors(base::Context::background(), in, sources), std::nullopt);
  }
  EXPECT_EQ(settingsCopies, 0);

  for (const char* phase : {"loading", "serving"}) {
    SCOPED_TRACE(phase);
    in.phase = phase;
    EXPECT_EQ(SampleSensors(base::Context::background(), in, sources), sample(45, 37, 1073741824));
  }
  EXPECT_EQ(tree.read("smi-args"),
            "--query-gpu=temperature.gpu,utilization.gpu,memory.used --format=csv,noheader,nounits\n");

  // A failing tool or an ended context gives no sample.
  auto [ended, cancel] = base::Context::withCancel(base::Context::background());
  // The context has ended before the call, so the script's good output must not turn into a
  // sample.
  cancel();
  EXPECT_EQ(SampleSensors(ended, in, sources), std::nullopt);
  // The exit status alone makes the reading fail.
  tree.script("bin/nvidia-smi", "exit 3");
  EXPECT_EQ(SampleSensors(base::Context::background(), in, sources), std::nullopt);
}

}  // namespace
}  // namespace tovrel::provider
