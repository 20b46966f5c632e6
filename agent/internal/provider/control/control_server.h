// The control server: the desktop app's only door into the agent. It listens on a Unix stream
// socket (peers of the agent's own user only) or on a loopback TCP port guarded by a shared
// secret, serves each connection with a reading task (requests strictly one after another), a
// writing task fed by a 16-slot queue and at most one state watcher, and maps every control method
// to the controller. Thread-safe; Close stops every task and may be called more than once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/files.h"
#include "agent/internal/provider/control/controller.h"
#include "agent/internal/provider/controlproto/control_protocol.h"

namespace tovrel::provider {

inline constexpr std::string_view kControlNetworkUnix = "unix";
inline constexpr std::string_view kControlNetworkTCP = "tcp";
inline constexpr size_t kMinControlTokenBytes = 32;
inline constexpr size_t kControlQueueSlots = 16;
// Open control connections at most; one more is closed at once. The desktop app needs a few.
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

// The failure of an operation as a control error.
ControlError controlErrorFromError(const base::Error& err);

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

// Counts running tasks; wait() returns once the count is back to zero. Thread-safe.
class WaitGroup {
 public:
  void add();
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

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
  struct Client;
  ControlServer() = default;

  void acceptLoop();
  // Starts the task of one accepted connection, within the cap on open connections; a connection
  // over the cap, or whose task cannot be started, is closed at once and logged (once a spell).
  void admitConnection(base::UniqueFd connection);
  void handleConnection(base::UniqueFd fd);
  // Registers a watcher's own change signal; the fan-out raises it on every commit.
  std::shared_ptr<ChangeSignal> watchChanges();
  void unwatchChanges(const std::shared_ptr<ChangeSignal>& signal);
  // Sends a state.changed event for each signalled commit newer than answeredRevision, the
  // revision the state.watch answer showed.
  void startStateWatcher(const std::shared_ptr<Client>& client, const base::Context& ctx,
                         std::shared_ptr<ChangeSignal> signal, uint64_t answeredRevision);
  void fanOutChanges();
  // The method's result (JSON) or its control error.
  std::expected<base::json::OJson, ControlError> dispatch(const ControlRequest& request);

  base::UniqueFd listener_;
  std::shared_ptr<AgentController> controller_;
  ControlEndpoint endpoint_;
  ControlServerLimits limits_;
  base::Context ctx_;  // the server's lifetime, a child of the context given at start
  base::CancelFunc cancel_;
  base::Context closing_;  // ends only at Close: stops the accept task
  base::CancelFunc closeCancel_;
  // Counts the accept task, the change fan-out, every connection and every watcher; each task holds
  // its own reference, so that its last step, done(), never touches a server that Close freed.
  std::shared_ptr<WaitGroup> wg_;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<int> openConnections_{0};
  bool overCapLogged_ = false;      // accept task only: logged since the count was last below the cap
  bool taskFailureLogged_ = false;  // accept task only: logged since a task last started
  std::once_flag closeOnce_;

  // Each watcher has its own change signal, so that every watching connection learns of every
  // commit (commits made while it is busy collapse into one event).
  std::mutex watchersMu_;
  std::vector<std::shared_ptr<ChangeSignal>> watchers_;  // guarded by watchersMu_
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
