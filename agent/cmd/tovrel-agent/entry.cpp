/*
 * Picks one of three roles for the process, managed worker, connected worker or agent, and runs it
 * under a context that ends on SIGINT or SIGTERM. In the agent role a second context, derived from
 * the first, also ends when the owner closes standard input, so a stop signal and a vanished owner
 * lead to the same shutdown. Each context has its own thread, which turns activity on a descriptor
 * into a cancel call. Settings go from the environment into AgentSettings, then into the
 * controller's options, where an optional adjustment can still change them.
 */
#include "agent/cmd/tovrel-agent/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/base/url.h"
#include "agent/internal/provider/build_settings.h"
#include "agent/internal/provider/control/control_server.h"
#include "agent/internal/provider/control/controller.h"
#include "agent/internal/provider/models/state_directory.h"
#include "agent/internal/provider/worker/worker_main.h"

namespace tovrel::cmd {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Write end of the signal pipe for the handler; -1 while no SignalContext exists.
std::atomic<int> gSignalPipe{-1};
// Parallel to kStopSignals by index: entry i holds what signal i did before, so the two arrays
// must keep the same length.
struct sigaction gPreviousActions[2];

// Runs in signal context, so it does no more than an atomic load and a write. The byte is the
// signal number (SIGTERM sends 15), which is never 0 and so cannot be taken for the destructor's
// stop byte.
void onStopSignal(int sig) {
  // The interrupted code may be about to read errno, which the write below can overwrite.
  const int saved = errno;
  const int fd = gSignalPipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);  // a full pipe already holds a wake-up
  }
  errno = saved;
}

// Waits until fd is readable or ctx has ended; false when ctx ended.
bool waitReadable(int fd, const base::Context& ctx) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
  while (true) {
    if (ctx.done()) return false;
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Checked again after the wait, so that an ended context wins over input that arrived at the
    // same time.
    if (ctx.done()) return false;
    return true;  // readable, hung up, or poll failed: the read that follows tells which
  }
}

// Reads the owner's pipe to its end, discarding the bytes, then cancels the owner's context.
void drainOwnerPipe(int fd, const base::Context& ctx, const base::CancelFunc& cancel) {
  try {
    char buffer[4096];
    while (waitReadable(fd, ctx)) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) continue;
      // EAGAIN can occur when the pipe's other users made it non-blocking; it is not the end of
      // input.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // end of input or a read error
    }
  } catch (...) {
  }
  // Reached after an exception too: one that left the thread function would terminate the process.
  cancel();
}

[[noreturn]] void failAndExit(const base::Error& err) {
  (void)base::writeAll(STDERR_FILENO, "error: " + err.text() + "\n");
  // Skips destructors and exit handlers, so a failure exit does not wait for a thread that is
  // still blocked.
  std::_Exit(1);
}

}  // namespace

// ---- signals ----

base::Result<std::unique_ptr<SignalContext>> SignalContext::create(const base::Context& parent) {
  std::unique_ptr<SignalContext> self(new SignalContext());
  int fds[2];
  // Non-blocking so that the handler cannot hang on a full pipe; close-on-exec so that started
  // programs do not inherit the ends.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return base::fail(base::Error::fromErrno("signal pipe", "", errno));
  self->pipeRead_ = fds[0];
  self->pipeWrite_ = fds[1];
  std::tie(self->ctx_, self->cancel_) = base::Context::withCancel(parent);
  // Published before the handlers go in. A signal that comes before the watcher runs leaves its
  // byte in the pipe until the watcher reads it.
  gSignalPipe.store(self->pipeWrite_);

  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (::sigaction(kStopSignals[i], &action, &gPreviousActions[i]) != 0) {
      return base::fail(base::Error::fromErrno("install signal handler", "", errno));
    }
  }

  // The thread works on copies of the descriptor, context and cancel function, not on the object
  // itself.
  self->watcher_ = std::thread([read = self->pipeRead_, ctx = self->ctx_, cancel = self->cancel_] {
    pollfd fd = {read, POLLIN, 0};
    while (true) {
      // poll is interrupted by a handler despite SA_RESTART. The read below then either gets the
      // byte or fails with EAGAIN and the loop waits again.
      if (::poll(&fd, 1, -1) < 0 && errno != EINTR) return;
      unsigned char byte = 0;
      const ssize_t n = ::read(read, &byte, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || byte == 0) return;  // closed, or the destructor's stop byte
      cancel();
    }
  });
  return self;
}

// The order matters: the old dispositions return first, then the handler's pipe is withdrawn, then
// the watcher is stopped and joined, and only then are the descriptors closed. The checks are for
// a create that failed part way, with no thread, cancel function or pipe yet.
SignalContext::~SignalContext() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i)
    ::sigaction(kStopSignals[i], &gPreviousActions[i], nullptr);
  gSignalPipe.store(-1);
  if (watcher_.joinable()) {
    const unsigned char stop = 0;
    while (::write(pipeWrite_, &stop, 1) < 0 && errno == EINTR) {
    }
    watcher_.join();
  }
  if (cancel_) cancel_();
  if (pipeRead_ >= 0) ::close(pipeRead_);
  if (pipeWrite_ >= 0) ::close(pipeWrite_);
}

// ---- owner ----

base::Result<std::unique_ptr<DesktopOwner>> desktopOwnerContext(const base::Context& parent, int stdinFd) {
  struct stat st = {};
  const bool statusRead = ::fstat(stdinFd, &st) == 0;
  // The variable is compared untrimmed, unlike those read through envOr, so " 1" is refused.
  if (base::envValue("TOVREL_DESKTOP_OWNER") != "1" || !statusRead || !S_ISFIFO(st.st_mode)) {
    return base::fail(std::string(kOwnerRequiredText));
  }
  std::unique_ptr<DesktopOwner> owner(new DesktopOwner());
  std::tie(owner->ctx_, owner->cancel_) = base::Context::withCancel(parent);
  owner->reader_ = std::thread(drainOwnerPipe, stdinFd, owner->ctx_, owner->cancel_);
  return owner;
}

DesktopOwner::~DesktopOwner() {
  // Must precede the join: it wakes the reader from its poll, which could otherwise last until the
  // owner closes the pipe.
  cancel_();
  if (reader_.joinable()) reader_.join();
}

// ---- settings ----

std::string envOr(std::string_view name, std::string_view def) {
  std::string value = base::trimSpace(base::envValue(name));
  return value.empty() ? std::string(def) : value;
}

std::string pairingOrigin(std::string_view gatewayURL) {
  auto parsed = base::parseUrl(gatewayURL);
  if (!parsed) return {};
  base::Url url = std::move(*parsed);
  if (url.scheme == "ws") {
    url.scheme = "http";
  } else if (url.scheme == "wss") {
    url.scheme = "https";
  }
  url.path.clear();
  url.rawPath.clear();
  url.rawQuery.clear();
  url.forceQuery = false;
  url.fragment.clear();
  return base::trimRight(url.toString(), "/");
}

base::Result<AgentSettings> agentSettingsFromEnvironment(std::shared_ptr<base::Logger> logger) {
  AgentSettings settings;
  // The default is looked up only when the variable is blank, because that lookup can fail, for
  // instance without HOME.
  settings.stateDirectory = envOr("TOVREL_PROVIDER_STATE_DIR", "");
  if (settings.stateDirectory.empty())
    settings.stateDirectory = TOVREL_TRY(provider::DefaultStateDirectory());
  if (std::string root = envOr("TOVREL_MODEL_ROOT", ""); !root.empty()) settings.modelRoots.push_back(root);
  settings.pairingGateway = envOr("TOVREL_PAIRING_GATEWAY", pairingOrigin(provider::BuiltinGatewayURL()));
  settings.runnerVersion = std::string(provider::BuildVersion());
  settings.backendVariant = envOr("TOVREL_BACKEND_VARIANT", "auto");
  settings.logger = std::move(logger);
  return settings;
}

// ---- roles ----

provider::AgentControllerConfig controllerConfig(const AgentSettings& settings) {
  provider::AgentControllerConfig config;
  config.StateDirectory = settings.stateDirectory;
  config.ModelRoots = settings.modelRoots;
  config.PairingGateway = settings.pairingGateway;
  config.Logger = settings.logger;
  config.Runtime.RunnerVersion = settings.runnerVersion;
  config.Runtime.BackendVariant = settings.backendVariant;
  config.Runtime.StateDirectory = settings.stateDirectory;
  config.Runtime.GPULayers = settings.gpuLayers;
  config.Runtime.Logger = settings.logger;
  return config;
}

base::Status runAgent(const base::Context& ctx, const ControllerAdjustment& adjust) {
  auto logger = base::Logger::create(STDOUT_FILENO, base::LogLevel::kInfo);
  const AgentSettings settings = TOVREL_TRY(agentSettingsFromEnvironment(logger));
  provider::AgentControllerConfig config = controllerConfig(settings);
  if (adjust) TOVREL_TRYV(adjust(config));
  auto controller = TOVREL_TRY(provider::NewAgentController(ctx, std::move(config)));
  // Derived from the settings, so a state directory changed by adjust does not move the endpoint.
  const auto endpoint = provider::ControlEndpointFromEnvironment(settings.stateDirectory, base::envValue);
  auto server = provider::StartControlServer(ctx, controller, endpoint);
  if (!server) {
    (void)controller->Close();
    return base::fail(server.error());
  }
  // Logged only once the control server has started, so whoever reads this line can connect.
  logger->info("provider agent ready", {{"control", (*server)->Address()},
                                        {"state", controller->state().Snapshot().ProviderState().Code}});

  ctx.wait();

  // Sharing stops first (the controller waits for its tasks), then the control server; the second
  // close of the controller records the stopped state once more.
  (void)controller->Close();
  (void)(*server)->Close();
  (void)controller->Close();
  return {};
}

int agentMain(int argc, char** argv, const ControllerAdjustment& adjust) {
  (void)argv;
  auto signals = SignalContext::create(base::Context::background());
  if (!signals) failAndExit(signals.error());
  // A write to a closed standard output then fails with an error instead of killing the process.
  base::ignoreSigpipe();
  const base::Context& ctx = (*signals)->context();

  base::Status result;
  // The worker variables are tested before the arguments and the owner, so neither matters to a
  // worker; managed wins when both are set.
  if (base::envValue("TOVREL_MANAGED_WORKER_PROCESS") == "1") {
    result = provider::RunManagedWorkerMain(ctx, STDIN_FILENO, STDOUT_FILENO);
  } else if (base::envValue("TOVREL_CONNECTED_WORKER_PROCESS") == "1") {
    result = provider::RunConnectedWorkerMain(ctx, STDIN_FILENO, STDOUT_FILENO);
  } else if (argc != 1) {
    result = base::fail(std::string(kInternalComponentText));
  } else {
    auto owner = desktopOwnerContext(ctx, STDIN_FILENO);
    if (!owner) failAndExit(owner.error());
    result = runAgent((*owner)->context(), adjust);
    // Exits while the owner object still exists, so its reader is not joined on failure.
    if (!result) failAndExit(result.error());
    owner->reset();  // cancels the owner context and waits for the reader
  }
  if (!result) failAndExit(result.error());
  signals->reset();
  return 0;
}

}  // namespace tovrel::cmd
