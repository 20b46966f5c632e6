// Host facts and the sensor task on their own: the main graphics card, the snapshot's host facts,
// and sensor samples that reach the snapshot only while a runtime loads or serves.
#include "agent/internal/provider/control/host_watch.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/provider/control/controller_test_support.h"

namespace tovrel::provider {
namespace {

using testsupport::eventually;

// Fixture that runs a real HostWatch against a fake hardware tree. Tests write their device files
// first and then call `make()`, because its refresh caches the hardware that later sensor passes
// use.
class HostWatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Cancelling comes first: the sensor loop ends only through the context, so waiting before it
    // would block. After the wait no task still uses `host_`, which the sensor lambda captured as
    // `this`.
    cancel_();
    tasks_.waitAll();
  }

  // A watch over the fixture's empty hardware tree with the controller's first facts recorded.
  HostWatch& make() {
    // Stored in a member because HostWatch keeps a reference to the options, not a copy.
    options_ = testsupport::hermeticControllerOptions(tree_, base::Logger::discard(),
                                                      std::make_shared<testsupport::FakeCredentialStore>());
    host_ = std::make_unique<HostWatch>(options_, ctx_, *state_, [] { return NodeConfig{}.Compute; });
    host_->refresh();
    return *host_;
  }

  testtree::FixtureTree tree_;
  AgentControllerConfig options_;
  std::shared_ptr<ControlStateStore> state_ = NewControlStateStore();
  std::pair<base::Context, base::CancelFunc> lifetime_ =
      base::Context::withCancel(base::Context::background());
  // These two references point into `lifetime_`, so they must be declared after it.
  base::Context& ctx_ = lifetime_.first;
  base::CancelFunc& cancel_ = lifetime_.second;
  BackgroundTasks tasks_{base::Logger::discard(), {}};
  // Declared last and therefore destroyed first, while the options and the state store it refers
  // to still exist.
  std::unique_ptr<HostWatch> host_;
};

TEST_F(HostWatchTest, SensorSamplesReachTheSnapshotOnlyWhenTheyChange) {
  tree_.write("sys/drm/card0/device/vendor", "0x1002\n");
  tree_.write("sys/drm/card0/device/gpu_busy_percent", "30\n");
  tree_.write("sys/drm/card0/device/mem_info_vram_used", "1048576\n");
  tree_.write("sys/drm/card0/device/hwmon/hwmon0/temp1_input", "45000\n");
  HostWatch& host = make();
  ASSERT_TRUE(host.startSensors(tasks_));
  // Nothing is sampled while the runtime neither loads nor serves.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(state_->Snapshot().Host.Sensors);

  // Phase and device change in one update, so no sensor pass can see the serving phase without the
  // device name from which the vendor is derived.
  ASSERT_TRUE(state_->Update([](ControlSnapshot& s) -> base::Status {
    s.Runtime.Phase = "serving";
    s.Runtime.EngineDevice = "AMD Radeon RX 7600";
    return {};
  }));
  // The temperature file holds thousandths of a degree, so 45000 becomes 45; the busy percentage
  // and the used bytes arrive unchanged.
  ASSERT_TRUE(eventually([&] { return state_->Snapshot().Host.Sensors == HostSensors{45, 30, 1048576}; }));

  // Identical samples leave the snapshot alone.
  const uint64_t revision = state_->Snapshot().Revision;
  // Long enough for further passes to run; a pass that stored an equal sample would raise the
  // revision.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(state_->Snapshot().Revision, revision);

  // One changed reading is enough to make the whole sample differ, so it must be published again.
  tree_.write("sys/drm/card0/device/hwmon/hwmon0/temp1_input", "51000\n");
  ASSERT_TRUE(eventually([&] { return state_->Snapshot().Host.Sensors == HostSensors{51, 30, 1048576}; }));

  ASSERT_TRUE(state_->Update([](ControlSnapshot& s) -> base::Status {
    s.Runtime.Phase = "idle";
    return {};
  }));
  // Leaving the serving phase must clear the old reading, not merely stop new ones.
  ASSERT_TRUE(eventually([&] { return !state_->Snapshot().Host.Sensors; }));

  // Close ends the task: later readings no longer arrive.
  cancel_();
  // Once the wait returns the task has finished, so the serving phase set next cannot trigger
  // another sample.
  tasks_.waitAll();
  ASSERT_TRUE(state_->Update([](ControlSnapshot& s) -> base::Status {
    s.Runtime.Phase = "serving";
    return {};
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(state_->Snapshot().Host.Sensors);
}

TEST(HostFactsTest, MainGraphicsCard) {
  const int64_t GiB = int64_t(1) << 30;
  // In these initializers the first value is the vendor word, the fourth the name and the last the
  // memory in bytes.
  const GPUDevice nameless{"nvidia", "10de", "", "", "", "", 0};
  const GPUDevice small{"amd", "1002", "", "Small", "", "", 8 * GiB};
  const GPUDevice big{"nvidia", "10de", "", "Big", "", "", 16 * GiB};
  const GPUDevice equal{"intel", "8086", "", "Equal", "", "", 8 * GiB};
  const GPUDevice namedNoMemory{"intel", "8086", "", "Named", "", "", 0};
  const struct {
    const char* name;
    std::vector<GPUDevice> cards;
    std::string wantName;  // "" for no pick
  } cases[] = {
      {"none", {}, ""},
      {"the larger later card", {small, big}, "Big"},
      {"the earlier of equal cards", {small, equal}, "Small"},
      {"a nameless card without memory gives way", {nameless, namedNoMemory}, "Named"},
      {"a named card without memory stays", {namedNoMemory, nameless}, "Named"},
      {"a lone nameless card", {nameless}, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    const GPUDevice* pick = pickMainGraphicsCard(t.cards);
    // The pick is null exactly when the list is empty. This separates the "none" case from the
    // lone nameless card, as both expect an empty name.
    ASSERT_EQ(pick == nullptr, t.cards.empty());
    if (pick) {
      EXPECT_EQ(pick->Name, t.wantName);
    }
  }

  HostStatus host;
  // Set beforehand to prove that applying host facts leaves an existing sensor sample untouched.
  host.Sensors = HostSensors{40, 10, 0};
  applyHostFacts(host, HardwareInfo{"linux", "amd64", {nameless}}, HostMemoryInfo{100, 60}, "cuda", {});
  EXPECT_EQ(host.GPUName, "nvidia");  // the vendor word stands in for a missing name
  EXPECT_EQ(host.Accelerator, "cuda");
  EXPECT_EQ(host.MemoryAvailableBytes, 60);
  EXPECT_EQ(host.Sensors, (HostSensors{40, 10, 0}));

  GPUDevice longName = big;
  // The two-byte character takes bytes 160 and 161. A cut at 160 would split it, so the whole
  // character is dropped and 159 bytes remain.
  longName.Name = std::string(159, 'x') + "\xC3\xA9" + std::string(40, 'y');  // é across byte 160
  applyHostFacts(host, HardwareInfo{"linux", "amd64", {longName}}, HostMemoryInfo{}, "vulkan", {});
  EXPECT_EQ(host.GPUName, std::string(159, 'x'));
  EXPECT_EQ(host.GPUMemoryBytes, 16 * GiB);
  // The same `host` is reused on purpose: without a card, the name and memory left by the previous
  // call must be cleared.
  applyHostFacts(host, HardwareInfo{"linux", "amd64", {}}, HostMemoryInfo{}, "cpu", {});
  EXPECT_EQ(host.GPUName, "");
  EXPECT_EQ(host.GPUMemoryBytes, 0);
}

}  // namespace
}  // namespace tovrel::provider
