/*
 * Collects facts about the host and publishes them through the state store. A refresh detects
 * hardware and memory, keeps copies under `mu_`, then writes the same values into the snapshot.
 * The sensor task runs beside it: each pass reads the runtime state from the snapshot, samples
 * with the cached hardware, and writes back only a changed result. A refresh should come before
 * the task's first pass, or that pass works from default hardware facts.
 */
#include "agent/internal/provider/control/host_watch.h"

#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/engine/devices.h"
#include "agent/internal/provider/host/hardware.h"
#include "agent/internal/provider/host/memory.h"
#include "agent/internal/provider/host/sensors.h"

namespace tovrel::provider {

using base::fail;
using base::Status;

namespace {

bool sensorsShown(const RuntimeStatus& runtime) {
  return runtime.Phase == kRuntimeLoading || runtime.Phase == kRuntimeServing;
}

}  // namespace

// The result points into `cards`, so the vector must outlive it and stay unmodified.
const GPUDevice* pickMainGraphicsCard(const std::vector<GPUDevice>& cards) {
  const GPUDevice* pick = nullptr;
  for (const auto& card : cards) {
    // With 8 GiB then 16 GiB the second wins; with 8 and 8 the first stays, since the comparison
    // is strict. The last clause lets a named card with zero memory replace a nameless one that
    // also has zero.
    if (pick == nullptr || card.VRAMBytes > pick->VRAMBytes || (pick->Name.empty() && pick->VRAMBytes == 0)) {
      pick = &card;
    }
  }
  return pick;
}

void applyHostFacts(HostStatus& host, const HardwareInfo& hardware, const HostMemoryInfo& memory,
                    std::string accelerator, std::vector<HostDevice> devices) {
  host.OS = hardware.OS;
  host.Architecture = hardware.Arch;
  host.Accelerator = std::move(accelerator);
  host.MemoryTotalBytes = memory.TotalBytes;
  host.MemoryAvailableBytes = memory.AvailableBytes;
  const GPUDevice* card = pickMainGraphicsCard(hardware.GPUs);
  host.GPUName =
      card ? base::truncateUTF8(firstNonEmptyString(card->Name, card->Vendor), kMaxSnapshotGPUNameBytes) : "";
  host.GPUMemoryBytes = card ? card->VRAMBytes : 0;
  host.Devices = std::move(devices);
}

void HostWatch::refresh() {
  const HardwareInfo hardware = DetectHardware(options_.Host.Hardware);
  const auto variants = BackendVariantCandidates(hardware, "auto");
  std::string accelerator = variants.empty() ? "cpu" : variants.front();
  const HostMemoryInfo memory = readLinuxHostMemory().value_or(HostMemoryInfo{});
  {
    // The lock covers just the two assignments. Detection above and the store update below run
    // without it, so readers of the cached facts never wait for either.
    std::lock_guard lock(mu_);
    hardware_ = hardware;
    memory_ = memory;
  }
  std::vector<HostDevice> devices = hostDevices(hardware, loadEngineDevices(options_.StateDirectory));
  state_.Apply([&](ControlSnapshot& s) { applyHostFacts(s.Host, hardware, memory, accelerator, devices); });
}

HardwareInfo HostWatch::hardware() const {
  std::lock_guard lock(mu_);
  return hardware_;
}

HostMemoryInfo HostWatch::memory() const {
  std::lock_guard lock(mu_);
  return memory_;
}

Status HostWatch::startSensors(BackgroundTasks& tasks) {
  return tasks.spawn("host sensors", [this] {
    // The body runs before the first wait, so a sample is attempted at once; the loop ends when
    // the wait returns true.
    do {
      sampleSensorsOnce();
    } while (!ctx_.waitFor(options_.Host.SensorInterval));
  });
}

void HostWatch::sampleSensorsOnce() {
  const ControlSnapshot snapshot = state_.Snapshot();
  SensorInputs inputs;
  inputs.phase = snapshot.Runtime.Phase;
  inputs.engine = snapshot.Runtime.Engine;
  inputs.deviceVendor = vendorInName(snapshot.Runtime.EngineDevice);
  inputs.settings = [this] {
    // The callback runs before the lock is taken, so it is never called with `mu_` held.
    std::string compute = compute_();
    std::lock_guard lock(mu_);
    return SensorSettings{std::move(compute), hardware_, preferredVendor(hardware_)};
  };
  const std::optional<HostSensors> sample = SampleSensors(ctx_, inputs, options_.Host.Sensors);
  // The context may end during sampling; such a sample is dropped so that nothing is written after
  // cancellation.
  if (ctx_.done()) return;
  (void)state_.Update([&](ControlSnapshot& s) -> Status {
    // A reading is kept only while the runtime that it belongs to still loads or serves.
    const std::optional<HostSensors> shown = sensorsShown(s.Runtime) ? sample : std::nullopt;
    // Returning a failure abandons the update, so an identical sample does not raise the
    // snapshot's revision. The status is discarded because this failure is an expected outcome.
    if (s.Host.Sensors == shown) return fail("sensor sample unchanged");
    s.Host.Sensors = shown;
    return {};
  });
}

}  // namespace tovrel::provider
