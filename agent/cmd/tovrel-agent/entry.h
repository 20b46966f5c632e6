// The agent executable's roles and start-up: the signal context, the owner check with its
// standard-input watcher, the settings read from the environment and the agent role itself.
// Used once from main; the objects here are owned by the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/log.h"
#include "agent/internal/provider/control/controller.h"

namespace tovrel::cmd {

inline constexpr std::string_view kInternalComponentText =
    "Tovrel Agent is an internal component controlled by the Tovrel Provider app";
inline constexpr std::string_view kOwnerRequiredText =
    "Tovrel Agent requires a live Tovrel desktop app owner";

// A context that ends on SIGINT or SIGTERM. The handlers are installed whatever disposition was
// inherited (a background job of a shell starts with both ignored); the destructor puts the
// earlier dispositions back. One at a time per process.
class SignalContext {
 public:
  static base::Result<std::unique_ptr<SignalContext>> create(const base::Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& context() const { return ctx_; }

 private:
  SignalContext() = default;
  base::Context ctx_;
  base::CancelFunc cancel_;
  int pipeRead_ = -1;
  int pipeWrite_ = -1;
  std::thread watcher_;
};

// The owner's context: ends when the parent ends or standard input reaches its end (or fails).
// The destructor cancels it and waits for the reader.
class DesktopOwner {
 public:
  ~DesktopOwner();
  DesktopOwner(const DesktopOwner&) = delete;
  DesktopOwner& operator=(const DesktopOwner&) = delete;

  const base::Context& context() const { return ctx_; }
  const base::CancelFunc& cancel() const { return cancel_; }

 private:
  friend base::Result<std::unique_ptr<DesktopOwner>> desktopOwnerContext(const base::Context&, int);
  DesktopOwner() = default;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread reader_;
};

// Accepts only TOVREL_DESKTOP_OWNER exactly "1" and stdinFd a pipe (FIFO); otherwise fails with
// kOwnerRequiredText. Starts the task that reads stdinFd to its end, discarding every byte.
base::Result<std::unique_ptr<DesktopOwner>> desktopOwnerContext(const base::Context& parent, int stdinFd);

// The trimmed value of the variable when it is not empty, else def.
std::string envOr(std::string_view name, std::string_view def);

// The default pairing origin from a gateway URL: ws/wss become http/https, path, query and
// fragment are dropped, trailing slashes removed; "" when it does not parse.
std::string pairingOrigin(std::string_view gatewayURL);

// What the agent role reads from the environment for its controller.
struct AgentSettings {
  std::string stateDirectory;
  std::vector<std::string> modelRoots;  // TOVREL_MODEL_ROOT alone, or empty for the defaults
  std::string pairingGateway;
  std::string runnerVersion;
  std::string backendVariant;
  int gpuLayers = -1;  // the engine's own default
  std::shared_ptr<base::Logger> logger;
};

// The state directory (TOVREL_PROVIDER_STATE_DIR trimmed, else the default) and the other
// variables. Creates no folder.
base::Result<AgentSettings> agentSettingsFromEnvironment(std::shared_ptr<base::Logger> logger);

// The controller's options as the agent fills them; everything else takes the controller's defaults.
provider::AgentControllerConfig controllerConfig(const AgentSettings& settings);

// Changes the controller's options after the environment filled them and before the controller is
// made; a failure ends the agent like any set-up failure. Test builds of the agent only.
using ControllerAdjustment = std::function<base::Status(provider::AgentControllerConfig&)>;

// The agent role: set-up, the ready line, then waits for ctx to end and shuts down.
base::Status runAgent(const base::Context& ctx, const ControllerAdjustment& adjust = {});

// The whole program: picks the role, runs it, reports a failure as "error: <text>" with exit
// status 1 (at once, without clean-up), else returns 0. `adjust` reaches runAgent.
int agentMain(int argc, char** argv, const ControllerAdjustment& adjust = {});

}  // namespace tovrel::cmd
