// The desktop command set: the fifteen commands the page invokes through the shell's bridge.
// invoke_dispatch matches the name exactly and returns at once; each command reads its required
// camelCase arguments (refusing a missing or wrong-kind one before any request), sends one control
// request with snake_case params on the blocking pool and replies once with the agent's result
// as JSON text or with one failure text. Thread-safe; replies arrive on pool threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/task_threads.h"
#include "desktop/src/core/control_client.h"

namespace tovrel::desktop {

// The JSON text of the result, or the failure text.
using CommandReply = std::function<void(base::Result<std::string>)>;

class CommandSet {
 public:
  // install runs app_update_install (the update driver); it may be empty in tests.
  using UpdateInstall = std::function<base::Result<std::string>()>;
  CommandSet(ControlClient& client, UpdateInstall install) : client_(client), install_(std::move(install)) {}
  ~CommandSet() { pool_.waitAll(); }

  // False when no command has this name (the shell then rejects the call); the reply is not used.
  bool invoke_dispatch(std::string_view name, const base::json::OJson& args, CommandReply reply);
  // Waits for every running command (tests, shutdown of the test harness).
  void wait_idle() { pool_.waitAll(); }

 private:
  void run_blocking(std::function<base::Result<std::string>()> job, CommandReply reply);

  ControlClient& client_;
  UpdateInstall install_;
  base::TaskThreads pool_;
};

// "Command <name> not found"
std::string command_not_found(std::string_view name);
// The JSON text the page receives for a value.
std::string result_json(const base::json::OJson& value);

}  // namespace tovrel::desktop
