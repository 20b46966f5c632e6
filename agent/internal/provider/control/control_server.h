// The control server: the desktop app's only door into the agent. It listens on a Unix stream
// socket (peers of the agent's own user only) or on a loopback TCP port guarded by a shared
// secret, and serves every connection on one event loop: requests strictly one after another per
// connection, a 16-slot queue of answers and state.changed events per connection, deadlines as
// timers. Methods that only copy state run on the loop; the others run on a few reused threads, so
// that a slow one holds up only its own connection. Thread-safe; Close stops everything and may be
// called more than once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/files.h"
#include "agent/internal/provider/control/control_dispatch.h"
#include "agent/internal/provider/control/controller.h"
#include "agent/internal/provider/controlproto/control_protocol.h"

namespace tovrel::provider {

inline constexpr std::string_view kControlNetworkUnix = "unix";
inline constexpr std::string_view kControlNetworkTCP = "tcp";
inline constexpr size_t kMinControlTokenBytes = 32;
inline constexpr size_t kControlQueueSlots = 16;
// Open control connections at most; the desktop app needs a few. At the cap a new connection takes
// the place of the oldest one that has not sent a valid request yet (the app asks at once, so a
// stranger's idle connections cannot keep it out); when every one has, the new one is closed.
inline constexpr int kMaxControlConnections = 32;

// Where the control server listens.
struct ControlEndpoint {
  std::string Network;  // "unix" or "tcp"
  std::string Address;  // the socket path, or host:port
  std::string Token;    // the TCP transport's secret; empty for "unix"; never logged
};

// $XDG_RUNTIME_DIR/tovrel/agent.sock, or agent.sock in the state directory without one.
std::string DefaultControlSocketPath(std::string_view stateDirectory,
                                     const std::function<std::string(std::string_view)>& getenv);

// TOVREL_PROVIDER_CONTROL (tcp, with TOVREL_PROVIDER_CONTROL_TOKEN), else TOVREL_PROVIDER_SOCKET,
// else the default socket path. Values are trimmed; empty ones count as unset.
ControlEndpoint ControlEndpointFromEnvironment(std::string_view stateDirectory,
                                               const std::function<std::string(std::string_view)>& getenv);

// The user id of the process at the other end of a Unix-socket connection.
base::Result<uid_t> peerUserID(int fd);

// Limits a test may shorten.
struct ControlServerLimits {
  // Waiting for a connection's first request: a peer that connects and says nothing holds its
  // place only this long.
  std::chrono::milliseconds firstRead{std::chrono::seconds(10)};
  std::chrono::milliseconds read{std::chrono::seconds(900)};  // waiting for each later request
  std::chrono::milliseconds write{std::chrono::seconds(15)};  // each frame written
};

class ControlConnection;

class ControlServer {
 public:
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Stops accepting, closes every connection, waits for every task and removes the socket file.
  // Always succeeds; later calls do nothing.
  base::Status Close();
  // The socket path, or host:port of the TCP transport.
  const std::string& Address() const { return endpoint_.Address; }
  const ControlEndpoint& endpoint() const { return endpoint_; }

 private:
  friend base::Result<std::unique_ptr<ControlServer>> StartControlServer(
      const base::Context& ctx, std::shared_ptr<AgentController> controller, ControlEndpoint endpoint,
      ControlServerLimits limits);
  friend class ControlConnection;
  struct Loop;  // the event loop, its connections and its threads (control_server_impl.h)
  ControlServer();

  base::UniqueFd listener_;
  ControlEndpoint endpoint_;
  std::unique_ptr<Loop> loop_;
  std::once_flag closeOnce_;
};

// Starts listening and accepting. Errors: "control server context and controller are required",
// "control port must be a loopback address with a port", "control port requires the secret of
// the desktop app", "listen on control port: ...", the socket set-up's ("control socket path
// exists and is not a socket: <path>", "create control socket directory: ...", "harden control
// socket directory: ...", "listen on control socket: ...", "harden control socket: ..."),
// "unsupported control transport <quoted>".
base::Result<std::unique_ptr<ControlServer>> StartControlServer(const base::Context& ctx,
                                                                std::shared_ptr<AgentController> controller,
                                                                ControlEndpoint endpoint,
                                                                ControlServerLimits limits = {});

}  // namespace tovrel::provider
