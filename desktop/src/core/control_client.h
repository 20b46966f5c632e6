// The agent control client: control_request makes sure, under AppState's locks, that the app owns
// the state directory and a live agent whose socket answers (starting one when there is none),
// then sends one framed request on a new connection, with no lock held, and returns the agent's
// result or one text for the person. Blocking: never call it on the main thread. Thread-safe; any
// number of requests may run at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "desktop/src/core/app_state.h"

namespace tovrel::desktop {

struct ControlLimits {
  std::chrono::seconds readTimeout{60};
  std::chrono::seconds prepareReadTimeout{120};  // for app.update.prepare
  std::chrono::seconds writeTimeout{15};
  int readinessAttempts = 50;
  std::chrono::milliseconds readinessInterval{100};
};

// One connected stream to the agent ("connect to provider Agent: <error>" on failure).
base::Result<base::UniqueFd> connect_control(const ControlSocketPath& endpoint);

class ControlClient {
 public:
  explicit ControlClient(AppState& state, ControlLimits limits = {}) : state_(state), limits_(limits) {}

  // The agent's `result` (key order kept), or the failure text.
  base::Result<base::json::OJson> control_request(std::string_view method, const base::json::OJson& params);
  AppState& state() { return state_; }

 private:
  base::Result<ControlSocketPath> ensure_agent();
  base::Result<base::json::OJson> exchange(const ControlSocketPath& endpoint, std::string_view method,
                                           const base::json::OJson& params);

  AppState& state_;
  const ControlLimits limits_;
  std::atomic<uint64_t> next_request_id_{1};
};

}  // namespace tovrel::desktop
