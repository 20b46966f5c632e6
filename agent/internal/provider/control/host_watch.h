// What the controller knows of its host: the hardware and memory found at the start and after each
// sharing start, as the snapshot's host facts, and the graphics card's sensors, sampled on a task
// of their own while a runtime loads or serves. Thread-safe: the facts are guarded by `mu_`, which
// is never held across input or output nor together with another lock of the controller.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/common/host_types.h"
#include "agent/internal/provider/control/background_tasks.h"
#include "agent/internal/provider/control/controller_config.h"
#include "agent/internal/provider/control/state_store.h"
#include "agent/internal/provider/controlproto/snapshot.h"

namespace tovrel::provider {

class HostWatch {
 public:
  // compute returns the settings' compute choice. options and the state store outlive the
  // watch; ctx ends the sensor task.
  HostWatch(const AgentControllerConfig& options, base::Context ctx, ControlStateStore& state,
            std::function<std::string()> compute)
      : options_(options), ctx_(std::move(ctx)), state_(state), compute_(std::move(compute)) {}
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // Detects the hardware and memory again and records them in the snapshot's host facts.
  void refresh();
  // Copies of the last facts found.
  HardwareInfo hardware() const;
  HostMemoryInfo memory() const;
  // Starts the sensor task on tasks: a sample now and then one every Host.SensorInterval until ctx
  // ends. Error: "start the host sensors task: ...".
  base::Status startSensors(BackgroundTasks& tasks);

 private:
  void sampleSensorsOnce();

  const AgentControllerConfig& options_;
  const base::Context ctx_;
  ControlStateStore& state_;
  const std::function<std::string()> compute_;

  mutable std::mutex mu_;
  HardwareInfo hardware_;  // guarded by mu_
  HostMemoryInfo memory_;  // guarded by mu_
};

// The main graphics card: the first, replaced by a later one only with strictly more memory,
// except that a card without name and memory gives way to the next. Null for no cards.
const GPUDevice* pickMainGraphicsCard(const std::vector<GPUDevice>& cards);

// The host facts of the snapshot from the detected hardware and memory: os, architecture,
// accelerator, memory, the main card's name (cut to 160 bytes) and memory, the device rows.
// The sensor sample stays as it is.
void applyHostFacts(HostStatus& host, const HardwareInfo& hardware, const HostMemoryInfo& memory,
                    std::string accelerator, std::vector<HostDevice> devices);

}  // namespace tovrel::provider
