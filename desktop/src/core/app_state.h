// AppState: the desktop app's one shared record, created at start and kept until the process ends.
// Four fields behind poisoned-mark locks, always taken in the order agent_process, owner_lock,
// agent_endpoint, resource_agent_path; three atomic flags that only move forward (closing,
// exit_allowed) or mark an update install. Shared by every thread that needs it.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "agent/internal/base/files.h"
#include "desktop/src/core/agent_process.h"
#include "desktop/src/core/poison_lock.h"

namespace tovrel::desktop {

// The path of the agent's Unix control socket.
struct ControlSocketPath {
  std::string path;
};

struct AppState {
  PoisonLock<std::optional<std::string>> resource_agent_path;
  PoisonLock<std::optional<ControlSocketPath>> agent_endpoint;
  PoisonLock<std::optional<AgentProcess>> agent_process;
  PoisonLock<base::UniqueFd> owner_lock;  // the open desktop-owner.lock while held
  std::atomic<bool> closing{false};
  std::atomic<bool> exit_allowed{false};
  std::atomic<bool> update_in_progress{false};
};

}  // namespace tovrel::desktop
