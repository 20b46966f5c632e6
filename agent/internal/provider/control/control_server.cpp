#include "agent/internal/provider/control/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <set>
#include <thread>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/gateway/runner_errors.h"

namespace tovrel::provider {

using base::Error;
using base::fail;
using base::Status;
using base::UniqueFd;
using base::json::OJson;

namespace {

constexpr auto kPairLimit = std::chrono::seconds(45);
constexpr auto kCredentialLimit = std::chrono::seconds(10);
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

const char kLoopbackRefused[] = "control port must be a loopback address with a port";

ControlError makeControlError(std::string code, std::string message, bool retryable) {
  return ControlError{std::move(code), std::move(message), retryable};
}

// Runs a task's body; a stray exception is logged as an error instead of ending the process.
void guarded(const std::shared_ptr<base::Logger>& logger, const char* task,
             const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    if (logger) logger->error("control task failed", {{"task", task}, {"error", e.what()}});
  } catch (...) {
    if (logger) logger->error("control task failed", {{"task", task}, {"error", "unknown exception"}});
  }
}

// Go's net.SplitHostPort for "host:port" and "[host]:port".
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return true;
}

// Binds a loopback TCP listener; host must be an IP literal in 127.0.0.0/8 or ::1.
base::Result<UniqueFd> listenLoopbackTCP(const std::string& address, const std::string& token) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) return fail(kLoopbackRefused);
  sockaddr_storage storage = {};
  socklen_t length = 0;
  in_addr v4 = {};
  in6_addr v6 = {};
  const auto portNumber = base::parseUint64(port);
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return fail(kLoopbackRefused);
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_addr = v4;
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return fail(kLoopbackRefused);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = v6;
    length = sizeof(sockaddr_in6);
  } else {
    return fail(kLoopbackRefused);
  }
  if (port.empty() || (portNumber && *portNumber == 0)) return fail(kLoopbackRefused);
  if (token.size() < kMinControlTokenBytes)
    return fail("control port requires the secret of the desktop app");
  if (!portNumber || *portNumber > 65535)
    return fail("listen on control port: unknown port " + base::quote(port));
  const uint16_t netPort = htons(static_cast<uint16_t>(*portNumber));
  if (storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = netPort;
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = netPort;
  }

  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::wrap("listen on control port", Error::fromErrno("socket", "", errno)));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return fail(Error::wrap("listen on control port", Error::fromErrno("bind", address, errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(Error::wrap("listen on control port", Error::fromErrno("listen", address, errno)));
  }
  return fd;
}

// Removes a socket left over at path; refuses anything else there.
Status prepareControlSocketPath(const std::string& path) {
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return fail("control socket path exists and is not a socket: " + path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove", path, errno));
  return {};
}

// Listens on a Unix stream socket at path (folder 0700, socket 0600). The mode of an existing
// folder is changed only when it is one of ownFolders (the agent's state and runtime folders).
base::Result<UniqueFd> listenControlSocket(const std::string& path,
                                           const std::vector<std::string>& ownFolders) {
  TOVREL_TRYV(prepareControlSocketPath(path));
  const std::string folder = base::dirName(path);
  const bool existed = base::isDirectory(folder);
  if (auto made = base::makeDirs(folder, 0700); !made) {
    return fail(Error::wrap("create control socket directory", made.error()));
  }
  bool own = !existed;
  for (const auto& f : ownFolders) own = own || base::cleanPath(f) == base::cleanPath(folder);
  if (own && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(Error::wrap("harden control socket directory", Error::fromErrno("chmod", folder, errno)));
  }

  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return fail(Error::wrap("listen on control socket", Error("bind " + path + ": socket path is too long")));
  }
  std::copy(path.begin(), path.end(), addr.sun_path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::wrap("listen on control socket", Error::fromErrno("socket", "", errno)));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::wrap("listen on control socket", Error::fromErrno("bind", path, errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    return fail(Error::wrap("listen on control socket", Error::fromErrno("listen", path, err)));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    return fail(Error::wrap("harden control socket", Error::fromErrno("chmod", path, err)));
  }
  return fd;
}

std::string realGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

template <class Params>
Params decodeParams(const ControlRequest& request) {
  Params params;
  // Validation already decoded these params; a failure here cannot happen.
  (void)decodeStrictControlJSON(request.Params.empty() ? "{}" : request.Params, params);
  return params;
}

template <class Rows>
OJson rowsJson(const Rows& rows) {
  OJson list = OJson::array();
  for (const auto& row : rows) list.push_back(row.toJson());
  return list;
}

}  // namespace

// ---- environment ----

std::string DefaultControlSocketPath(std::string_view stateDirectory,
                                     const std::function<std::string(std::string_view)>& getenv) {
  const std::string runtime = base::trimSpace(getenv ? getenv("XDG_RUNTIME_DIR") : "");
  if (!runtime.empty()) return base::joinPath(base::joinPath(runtime, "tovrel"), "agent.sock");
  return base::joinPath(stateDirectory, "agent.sock");
}

ControlEndpoint ControlEndpointFromEnvironment(std::string_view stateDirectory,
                                               const std::function<std::string(std::string_view)>& getenv) {
  auto value = [&](std::string_view name) { return base::trimSpace(getenv ? getenv(name) : ""); };
  if (std::string tcp = value("TOVREL_PROVIDER_CONTROL"); !tcp.empty()) {
    return ControlEndpoint{std::string(kControlNetworkTCP), tcp, value("TOVREL_PROVIDER_CONTROL_TOKEN")};
  }
  if (std::string socket = value("TOVREL_PROVIDER_SOCKET"); !socket.empty()) {
    return ControlEndpoint{std::string(kControlNetworkUnix), socket, ""};
  }
  return ControlEndpoint{std::string(kControlNetworkUnix), DefaultControlSocketPath(stateDirectory, getenv),
                         ""};
}

ControlError controlErrorFromError(const Error& err) {
  if (const AgentError* agent = findAgentError(err)) {
    return makeControlError(agent->Code(), agent->Message(), agent->Retryable());
  }
  if (isRunnerUpdateRequired(err)) return makeControlError("update_required", err.text(), false);
  return makeControlError("operation_failed", err.text(), true);
}

base::Result<uid_t> peerUserID(int fd) {
  sockaddr_storage addr = {};
  socklen_t length = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.ss_family != AF_UNIX) {
    return fail("control connection is not a Unix socket");
  }
  ucred cred = {};
  socklen_t credLength = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0) {
    return fail(Error::fromErrno("getsockopt", "SO_PEERCRED", errno));
  }
  return cred.uid;
}

// ---- wait group ----

void WaitGroup::add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void WaitGroup::done() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

// ---- one connection ----

// The writing side of a connection: the queue the reading task and the watcher fill, and the
// signals that end the writing task. Closing shuts the socket down (once, while it is still
// open) so that a blocked read or write returns.
struct ControlServer::Client {
  enum class Offer { kTaken, kClosed, kFull };

  explicit Client(UniqueFd connection) : fd(std::move(connection)) {
    std::tie(ctx, cancel) = base::Context::withCancel(base::Context::background());
  }

  void close() {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      if (fd) ::shutdown(fd.get(), SHUT_RDWR);
    }
    cancel();
    cv.notify_all();
  }

  Offer offer(OJson item) {
    {
      std::lock_guard lock(mu);
      if (done) return Offer::kClosed;
      if (queue.size() < kControlQueueSlots) {
        queue.push_back(std::move(item));
        cv.notify_all();
        return Offer::kTaken;
      }
    }
    close();  // a client that does not read is not waited for
    return Offer::kFull;
  }

  void finish() {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
  }

  UniqueFd fd;        // the stream; closed by the connection task after the writer stopped
  base::Context ctx;  // ends when the client is closed
  base::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<OJson> queue;  // guarded by mu; at most kControlQueueSlots
  bool done = false;        // guarded by mu: the client was closed
  bool finished = false;    // guarded by mu: the reading task takes no more requests
};

void ControlServer::handleConnection(UniqueFd connection) {
  auto client = std::make_shared<Client>(std::move(connection));
  const int fd = client->fd.get();
  base::DoneCallback arrangement = ctx_.onDone([client] { client->close(); });

  std::thread writer;
  try {
    writer = std::thread([this, client, fd] {
      guarded(controller_->options().Logger, "control writer", [&] {
        std::unique_lock lock(client->mu);
        while (true) {
          client->cv.wait(lock, [&] { return client->done || client->finished || !client->queue.empty(); });
          if (client->done) return;
          std::deque<OJson> batch;
          if (client->finished) {
            batch.swap(client->queue);  // what is already there, then stop
          } else {
            batch.push_back(std::move(client->queue.front()));
            client->queue.pop_front();
          }
          const bool last = client->finished;
          lock.unlock();
          for (const auto& item : batch) {
            const auto deadline = base::Clock::now() + limits_.write;
            if (!WriteControlFrame(client->ctx, fd, item, deadline)) {
              client->close();
              return;
            }
          }
          if (last) return;
          lock.lock();
        }
      });
    });
  } catch (const std::system_error& e) {
    // Without its writing task the connection cannot be served: it alone ends.
    if (auto logger = controller_->options().Logger) {
      logger->warn("control connection closed", {{"error", std::string("start its writer: ") + e.what()}});
    }
    client->close();
    arrangement.reset();
    std::lock_guard lock(client->mu);
    client->fd.reset();
    return;
  }

  auto respond = [&](const std::string& id, std::expected<OJson, ControlError> outcome) {
    ControlResponse response;
    response.Version = kControlProtocolVersion;
    response.Type = std::string(kControlTypeResponse);
    response.ID = id;
    if (outcome) {
      response.Result = base::json::dump(*outcome);
    } else {
      response.Error = std::move(outcome.error());
    }
    auto encoded = response.toJson();
    if (!encoded) {
      response.Result.clear();
      response.Error = makeControlError("encode_error", "could not encode control response", false);
      encoded = response.toJson();
    }
    if (encoded) client->offer(std::move(*encoded));
  };

  guarded(controller_->options().Logger, "control connection", [&] {
    std::set<std::string> seen;
    base::CancelFunc stopWatcher;
    while (true) {
      ControlRequest request;
      const auto wait = seen.empty() ? limits_.firstRead : limits_.read;
      if (!ReadControlFrame(client->ctx, fd, request, base::Clock::now() + wait)) break;
      if (ctx_.done()) break;
      if (!endpoint_.Token.empty() && !base::constantTimeEqual(request.Token, endpoint_.Token)) {
        respond("unauthorized",
                std::unexpected(makeControlError(
                    "unauthorized", "this request did not come from the Tovrel desktop app", false)));
        break;
      }
      base::secureZero(request.Token);
      if (auto valid = ValidateControlRequest(request); !valid) {
        respond(request.ID,
                std::unexpected(makeControlError("invalid_request", valid.error().text(), false)));
        break;
      }
      if (!seen.insert(request.ID).second) {
        respond(request.ID, std::unexpected(makeControlError("duplicate_request_id",
                                                             "request id was already used", false)));
        break;
      }
      // A new watcher hears of every commit from before the snapshot is taken, and sends its
      // first event after the answer.
      std::shared_ptr<ChangeSignal> changes;
      if (request.Method == kMethodStateWatch && !stopWatcher) changes = watchChanges();
      auto outcome = dispatch(request);
      const bool watching = changes && outcome.has_value();
      const uint64_t answered = watching ? outcome->value("revision", uint64_t{0}) : 0;
      respond(request.ID, std::move(outcome));
      if (watching) {
        auto [watchCtx, cancel] = base::Context::withCancel(client->ctx);
        stopWatcher = cancel;
        startStateWatcher(client, watchCtx, changes, answered);
      } else if (changes) {
        unwatchChanges(changes);
      }
    }
    if (stopWatcher) stopWatcher();
  });

  client->finish();
  writer.join();
  client->close();
  arrangement.reset();
  std::lock_guard lock(client->mu);
  client->fd.reset();
}

std::shared_ptr<ChangeSignal> ControlServer::watchChanges() {
  auto signal = std::make_shared<ChangeSignal>();
  std::lock_guard lock(watchersMu_);
  watchers_.push_back(signal);
  return signal;
}

void ControlServer::unwatchChanges(const std::shared_ptr<ChangeSignal>& signal) {
  std::lock_guard lock(watchersMu_);
  std::erase(watchers_, signal);
}

void ControlServer::startStateWatcher(const std::shared_ptr<Client>& client, const base::Context& ctx,
                                      std::shared_ptr<ChangeSignal> signal, uint64_t answeredRevision) {
  auto wg = wg_;
  wg->add();
  try {
    std::thread([this, client, ctx, signal, wg, answeredRevision] {
      guarded(controller_->options().Logger, "state watcher", [&] {
        uint64_t sent = answeredRevision;  // the watcher has the state up to this revision
        while (signal->wait(ctx)) {
          // A signal of a commit that the answer (or the last event) already showed brings nothing.
          ControlSnapshot snapshot = controller_->state().Snapshot();
          if (snapshot.Revision <= sent) continue;
          sent = snapshot.Revision;
          OJson event = OJson::object();
          event["version"] = kControlProtocolVersion;
          event["type"] = kControlTypeEvent;
          event["event"] = kControlEventStateChanged;
          event["sequence"] = sequence_.fetch_add(1) + 1;
          event["payload"] = snapshot.toJson();
          if (client->offer(std::move(event)) != Client::Offer::kTaken) break;
        }
      });
      unwatchChanges(signal);
      wg->done();
    }).detach();
  } catch (const std::system_error& e) {
    // A watch without its watcher would miss every change: the connection ends instead.
    if (auto logger = controller_->options().Logger) {
      logger->warn("control connection closed",
                   {{"error", std::string("start its state watcher: ") + e.what()}});
    }
    unwatchChanges(signal);
    wg->done();
    client->close();
  }
}

void ControlServer::fanOutChanges() {
  while (controller_->StateChanged().wait(ctx_)) {
    std::lock_guard lock(watchersMu_);
    for (const auto& watcher : watchers_) watcher->notify();
  }
}

// ---- accepting ----

void ControlServer::acceptLoop() {
  const bool overSocket = endpoint_.Network == kControlNetworkUnix;
  const uid_t self = ::getuid();
  while (!closing_.done()) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {closing_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) closing_.waitFor(kAcceptRetryPause);
      continue;
    }
    if (closing_.done()) break;
    if (fds[0].revents == 0) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) closing_.waitFor(kAcceptRetryPause);
      continue;
    }
    if (overSocket) {
      auto peer = peerUserID(connection.get());
      if (!peer || *peer != self) continue;  // closed without a byte
    }
    admitConnection(std::move(connection));
  }
}

void ControlServer::admitConnection(UniqueFd connection) {
  const auto& logger = controller_->options().Logger;
  if (openConnections_.load() >= kMaxControlConnections) {
    if (!overCapLogged_ && logger) {
      logger->warn("control connection refused: too many open connections",
                   {{"limit", kMaxControlConnections}});
    }
    overCapLogged_ = true;
    return;  // closed without a byte
  }
  overCapLogged_ = false;
  openConnections_.fetch_add(1);
  auto wg = wg_;
  wg->add();
  const int fd = connection.get();
  try {
    std::thread([this, wg, fd] {
      guarded(controller_->options().Logger, "control connection", [&] { handleConnection(UniqueFd(fd)); });
      openConnections_.fetch_sub(1);
      wg->done();
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads (a process limit): this connection is closed, the server goes on.
    openConnections_.fetch_sub(1);
    wg->done();
    if (!taskFailureLogged_ && logger) {
      logger->warn("control connection closed", {{"error", std::string("start its task: ") + e.what()}});
    }
    taskFailureLogged_ = true;
    return;
  }
  taskFailureLogged_ = false;
  (void)connection.release();  // the task owns it now
}

base::Result<std::unique_ptr<ControlServer>> StartControlServer(const base::Context& ctx,
                                                                std::shared_ptr<AgentController> controller,
                                                                ControlEndpoint endpoint,
                                                                ControlServerLimits limits) {
  if (!controller) return fail("control server context and controller are required");
  UniqueFd listener;
  if (endpoint.Network == kControlNetworkTCP) {
    listener = TOVREL_TRY(listenLoopbackTCP(endpoint.Address, endpoint.Token));
  } else if (endpoint.Network == kControlNetworkUnix) {
    const std::string& stateDirectory = controller->options().StateDirectory;
    if (endpoint.Address.empty()) endpoint.Address = DefaultControlSocketPath(stateDirectory, realGetenv);
    const std::vector<std::string> ownFolders = {
        stateDirectory, base::dirName(DefaultControlSocketPath(stateDirectory, realGetenv))};
    listener = TOVREL_TRY(listenControlSocket(endpoint.Address, ownFolders));
    endpoint.Token.clear();
  } else {
    return fail("unsupported control transport " + base::quote(endpoint.Network));
  }

  std::unique_ptr<ControlServer> server(new ControlServer());
  server->listener_ = std::move(listener);
  server->controller_ = std::move(controller);
  server->endpoint_ = std::move(endpoint);
  server->limits_ = limits;
  server->wg_ = std::make_shared<WaitGroup>();
  std::tie(server->ctx_, server->cancel_) = base::Context::withCancel(ctx);
  std::tie(server->closing_, server->closeCancel_) = base::Context::withCancel(base::Context::background());

  ControlServer* self = server.get();
  auto logger = self->controller_->options().Logger;
  for (auto task : {&ControlServer::acceptLoop, &ControlServer::fanOutChanges}) {
    auto wg = self->wg_;
    wg->add();
    try {
      std::thread([self, wg, task, logger] {
        guarded(logger, "control server", [&] { (self->*task)(); });
        wg->done();
      }).detach();
    } catch (const std::system_error& e) {
      wg->done();
      (void)server->Close();
      return fail(std::string("start control server: ") + e.what());
    }
  }
  return server;
}

ControlServer::~ControlServer() { (void)Close(); }

Status ControlServer::Close() {
  std::call_once(closeOnce_, [this] {
    cancel_();
    closeCancel_();
    wg_->wait();
    listener_.reset();
    if (endpoint_.Network == kControlNetworkUnix) ::unlink(endpoint_.Address.c_str());
  });
  return {};
}

// ---- methods ----

std::expected<OJson, ControlError> ControlServer::dispatch(const ControlRequest& request) {
  AgentController& c = *controller_;
  const std::string& m = request.Method;
  auto snapshot = [&] { return c.state().Snapshot().toJson(); };
  auto mapped = [](const Error& err) { return std::unexpected(controlErrorFromError(err)); };
  auto coded = [](const char* code, const Error& err) {
    return std::unexpected(makeControlError(code, err.text(), false));
  };

  if (m == kMethodStateGet || m == kMethodStateWatch) return snapshot();
  if (m == kMethodConfigGet) return c.Config().toJson();
  if (m == kMethodConfigUpdate) {
    auto params = decodeParams<ConfigUpdateParams>(request);
    if (auto st = c.UpdateConfig(params.ExpectedRevision, params.Config); !st) return mapped(st.error());
    return c.Config().toJson();
  }
  if (m == kMethodPair) {
    auto params = decodeParams<PairParams>(request);
    auto [pairCtx, cancel] = base::Context::withTimeout(ctx_, kPairLimit);
    auto st = c.Pair(pairCtx, params.Code);
    cancel();
    base::secureZero(params.Code);
    if (!st) return mapped(st.error());
    return snapshot();
  }
  if (m == kMethodProviderStart) {
    if (auto st = c.StartAsync(); !st) return mapped(st.error());
    return snapshot();
  }
  if (m == kMethodProviderStop) {
    if (auto st = c.Stop(); !st) return mapped(st.error());
    return snapshot();
  }
  if (m == kMethodProviderRestart) {
    if (auto st = c.Stop(); !st) return mapped(st.error());
    if (auto st = c.StartAsync(); !st) return mapped(st.error());
    return snapshot();
  }
  if (m == kMethodEngineTest) {
    if (auto st = c.TestEngine(); !st) return coded("engine_test_failed", st.error());
    return snapshot();
  }
  if (m == kMethodModelsList) {
    auto rows = c.Models();
    if (!rows) return mapped(rows.error());
    return rowsJson(*rows);
  }
  if (m == kMethodModelsDownload) {
    auto params = decodeParams<ModelDownloadParams>(request);
    if (auto st = c.DownloadModel(ctx_, params.ModelKey); !st) return mapped(st.error());
    return nullptr;
  }
  if (m == kMethodDiagnosticsGet) return OJson(c.Diagnostics(ctx_));
  if (m == kMethodDiagnosticsSend) {
    auto params = decodeParams<DiagnosticsSendParams>(request);
    auto receipt = c.SendDiagnostics(ctx_, params.SubmissionID, params.Text);
    if (!receipt) return coded("report_send_failed", receipt.error());
    return receipt->toJson();
  }
  if (m == kMethodAppUpdateCheck || m == kMethodAppUpdatePrepare) {
    auto update = c.AppUpdate(ctx_, m == kMethodAppUpdatePrepare);
    if (!update) return coded("app_update_failed", update.error());
    return update->toJson();
  }
  if (m == kMethodBackendCredentialSet) {
    auto params = decodeParams<BackendCredentialSetParams>(request);
    auto [putCtx, cancel] = base::Context::withTimeout(ctx_, kCredentialLimit);
    auto ref = c.credentialStore().Put(putCtx, params.Value);
    cancel();
    base::secureZero(params.Value);
    if (!ref) return mapped(ref.error());
    return OJson{{"credential_ref", *ref}};
  }
  if (m == kMethodBackendCredentialDelete) {
    auto params = decodeParams<BackendCredentialDeleteParams>(request);
    auto [deleteCtx, cancel] = base::Context::withTimeout(ctx_, kCredentialLimit);
    auto st = c.DeleteBackendCredential(deleteCtx, params.CredentialRef);
    cancel();
    if (!st) return mapped(st.error());
    return OJson{{"deleted", true}};
  }
  if (m == kMethodBackendModelsDiscover) {
    auto params = decodeParams<BackendModelsDiscoverParams>(request);
    auto rows =
        c.DiscoverBackendModels(params.BaseURL, params.CredentialRef, std::move(params.CredentialValue));
    if (!rows) return mapped(rows.error());
    return rowsJson(*rows);
  }
  return std::unexpected(makeControlError("unsupported_method", "unsupported control method", false));
}

}  // namespace tovrel::provider
