/*
 * Opens the control listener and runs the loop that accepts, admits and serves connections.
 * StartControlServer makes the listener non-blocking, builds the Loop and starts it; after that
 * the connection set is touched on the loop's thread alone, and other threads reach it by posting.
 * Slow methods go to the pool through runOnPool and post their outcome back, while a separate
 * thread waits for state commits and posts one fan-out for a burst of them. Close relies on a
 * fixed order: end the context, stop accepting, join the threads, then stop the loop and remove
 * the socket file.
 */
#include "agent/internal/provider/control/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "agent/internal/base/process.h"
#include "agent/internal/base/task_guard.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/control/control_server_impl.h"
#include "agent/internal/provider/control/control_socket.h"

namespace tovrel::provider {

using base::Error;
using base::fail;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

const char kLoopbackRefused[] = "control port must be a loopback address with a port";

// Go's net.SplitHostPort for "host:port" and "[host]:port".
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index 1
  // and the port starts at index 6.
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
  const size_t colon = address.rfind(':');
  // An IPv6 address without brackets is refused: in "::1:8080" the first colon is at 0 and the
  // last at 3. An empty port passes here and is left to the caller.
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
  // inet_pton takes numeric addresses only and resolves no names, so "localhost" is refused like
  // any other name.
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
  // With port 0 the kernel would choose the port, and the server's Address() would not name the
  // real one. A port that is no number, or is too large such as 70000, passes here and gets its
  // own message below.
  if (port.empty() || (portNumber && *portNumber == 0)) return fail(kLoopbackRefused);
  // Checked before a socket exists, so a port without a long enough secret is never opened, even
  // briefly.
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
  // Lets a restarted agent bind the same port while connections of the previous run are still in
  // TIME_WAIT.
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

}  // namespace

// ---- environment ----

std::string DefaultControlSocketPath(std::string_view stateDirectory,
                                     const std::function<std::string(std::string_view)>& getenv) {
  // An empty getenv function counts as a variable that is not set.
  const std::string runtime = base::trimSpace(getenv ? getenv("XDG_RUNTIME_DIR") : "");
  if (!runtime.empty()) return base::joinPath(base::joinPath(runtime, "tovrel"), "agent.sock");
  return base::joinPath(stateDirectory, "agent.sock");
}

ControlEndpoint ControlEndpointFromEnvironment(std::string_view stateDirectory,
                                               const std::function<std::string(std::string_view)>& getenv) {
  auto value = [&](std::string_view name) { return base::trimSpace(getenv ? getenv(name) : ""); };
  // TCP wins when both variables are set. A missing token is not reported here: it stays empty,
  // and listenLoopbackTCP refuses it as too short.
  if (std::string tcp = value("TOVREL_PROVIDER_CONTROL"); !tcp.empty()) {
    return ControlEndpoint{std::string(kControlNetworkTCP), tcp, value("TOVREL_PROVIDER_CONTROL_TOKEN")};
  }
  if (std::string socket = value("TOVREL_PROVIDER_SOCKET"); !socket.empty()) {
    return ControlEndpoint{std::string(kControlNetworkUnix), socket, ""};
  }
  return ControlEndpoint{std::string(kControlNetworkUnix), DefaultControlSocketPath(stateDirectory, getenv),
                         ""};
}

base::Result<uid_t> peerUserID(int fd) {
  sockaddr_storage addr = {};
  socklen_t length = sizeof addr;
  // The descriptor's own address family is checked first, since the peer's user is meaningful only
  // on a Unix socket.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.ss_family != AF_UNIX) {
    return fail("control connection is not a Unix socket");
  }
  ucred cred = {};
  socklen_t credLength = sizeof cred;
  // The kernel recorded these credentials when the connection was made; the peer does not send
  // them itself.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0) {
    return fail(Error::fromErrno("getsockopt", "SO_PEERCRED", errno));
  }
  return cred.uid;
}

// ---- the loop ----

Status ControlServer::Loop::start(int listener) {
  boost::system::error_code ec;
  // From here listenWait holds a descriptor that the server still owns, so shutdown must release
  // it before the Loop is destroyed.
  listenWait.assign(listener, ec);
  if (ec) return fail("start control server: " + ec.message());
  // The callback may run on whichever thread ends the context, so it only posts; the connection
  // set belongs to the loop.
  ctxEnded = ctx.onDone([this] { asio::post(io, [this] { closeAll(); }); });
  // Accepting may begin before the thread below exists. If that thread can't start,
  // StartControlServer calls Close, which undoes this as well.
  asio::post(io, [this] { acceptReady(); });
  try {
    fanOutThread = std::thread([this] {
      base::runGuarded(logger, "control task failed", "control server", [&] { fanOutChanges(); });
    });
  } catch (const std::system_error& e) {
    return fail(std::string("start control server: ") + e.what());
  }
  return {};
}

void ControlServer::Loop::shutdown() {
  cancel();  // ends long methods, the fan-out, and (through ctxEnded) every connection
  ctxEnded.reset();
  asio::post(io, [this] {
    // Set on the loop's thread, where acceptReady reads it, so an accept round that runs later
    // neither accepts nor waits again.
    stopping = true;
    acceptPause.cancel();
    boost::system::error_code ignored;
    listenWait.cancel(ignored);
    closeAll();
  });
  // The cancelled context makes the fan-out's wait return false, which lets this join finish.
  if (fanOutThread.joinable()) fanOutThread.join();
  pool.waitAll();  // their outcomes are posted to the loop before they end
  // A second pass once no pool task is left. It must run before the loop stops: otherwise
  // listenWait and listener_ would each close the same descriptor number, which by then could
  // belong to something else.
  asio::post(io, [this] {
    closeAll();
    (void)listenWait.release();  // the server closes the listener itself
  });
  events->stop();  // the loop returns once the cancelled waits have run
}

void ControlServer::Loop::acceptReady() {
  const uid_t self = ::getuid();
  // One wake-up can stand for several waiting connections, so this accepts until the non-blocking
  // listener reports EAGAIN.
  while (!stopping) {
    UniqueFd connection(::accept4(listenWait.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // These concern a single call or a peer that has already gone, not the listener, so the next
      // accept is tried at once.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or the like: try again after a pause.
      acceptPause.expires_after(kAcceptRetryPause);
      // Waiting for the listener to be readable would not help: the connection is still in the
      // backlog, so the wait would fire at once and the loop would spin. The cancel in shutdown
      // arrives here as an error and ends the chain.
      acceptPause.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) acceptReady();
      });
      return;
    }
    // A TCP peer has no user id to compare; that transport relies on its token, which is not
    // checked at accept.
    if (overSocket) {
      auto peer = peerUserID(connection.get());
      if (!peer || *peer != self) continue;  // closed without a byte
    }
    admit(std::move(connection));
  }
  if (stopping) return;
  // The wait fires once, so each round of acceptReady must set it again. A cancelled wait reports
  // an error and does not.
  listenWait.async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    if (!ec) acceptReady();
  });
}

void ControlServer::Loop::admit(UniqueFd connection) {
  if (ctx.done()) return;   // the server is closing: closed without an answer
  if (!makeRoom()) return;  // closed without a byte
  auto conn = std::make_shared<ControlConnection>(*this, io);
  boost::system::error_code ec;
  if (!conn->adopt(std::move(connection), ec)) {
    refusals.warn("control connection closed", {{"error", "watch it: " + ec.message()}});
    return;
  }
  // Numbers only rise, so the lowest one is the oldest connection; oldestWaiting depends on this.
  conn->setAdmission(++admissions);
  // The connection takes its place in the set before startReading, which may read a waiting
  // request at once.
  connections.insert(conn);
  conn->startReading(limits.firstRead);
}

// A place held by a connection that has asked nothing yet goes to the newcomer, so that idle
// connections of a stranger cannot keep the app out: the app sends its request at once, so its
// connection is never the oldest of those that wait.
bool ControlServer::Loop::makeRoom() {
  if (connections.size() < static_cast<size_t>(kMaxControlConnections)) return true;
  bool room = true;
  // Each turn deals with one candidate. If the oldest proves to have sent a valid request, it
  // keeps its place and the next oldest is tried, until the set is below the cap or no candidate
  // is left.
  while (connections.size() >= static_cast<size_t>(kMaxControlConnections)) {
    const auto oldest = oldestWaiting();
    if (!oldest) {
      room = false;
      break;
    }
    oldest->catchUp();  // may answer it, or end it
    if (!oldest->closed() && !oldest->asked()) oldest->close();
  }
  refusals.warn(room ? "control connection closed: too many open connections"
                     : "control connection refused: too many open connections",
                {{"limit", kMaxControlConnections}});
  return room;
}

std::shared_ptr<ControlConnection> ControlServer::Loop::oldestWaiting() const {
  std::shared_ptr<ControlConnection> oldest;
  for (const auto& conn : connections) {
    // A closed connection whose method still runs on the pool stays in the set: it counts towards
    // the cap, but closing it again would free nothing.
    if (conn->closed() || conn->asked()) continue;
    if (!oldest || conn->admission() < oldest->admission()) oldest = conn;
  }
  return oldest;
}

void ControlServer::Loop::closeAll() {
  // Works on a copy, which keeps the walk valid and the connections alive if closing one takes it
  // out of the set.
  const std::vector<std::shared_ptr<ControlConnection>> all(connections.begin(), connections.end());
  for (const auto& conn : all) conn->close();
}

void ControlServer::Loop::runOnPool(const std::shared_ptr<ControlConnection>& conn, ControlRequest request,
                                    ControlCall call) {
  // Stays true until the outcome is back on the loop, not just until the method ends.
  conn->setOnPool(true);
  try {
    // The task shares ownership of the connection, so a peer that hangs up can't destroy it in
    // mid-method. The bare this is good because shutdown waits for the pool.
    pool.spawn([this, conn, request = std::move(request), call = std::move(call)]() mutable {
      // Stays empty if the dispatch throws, which is how the loop tells a stray exception from an
      // ordinary control error.
      std::optional<std::expected<OJson, ControlError>> outcome;
      base::runGuarded(logger, "control task failed", "control connection",
                       [&] { outcome = dispatchControlRequest(*controller, ctx, call); });
      // The connection goes back to the loop, and is let go there.
      asio::post(io, [this, conn, watch = request.Method == MethodStateWatch::name,
                      id = std::move(request.ID), outcome = std::move(outcome)]() mutable {
        conn->setOnPool(false);
        // The peer may have gone while the method ran: the outcome is dropped and the connection
        // leaves the set.
        if (conn->closed()) return release(conn);
        if (!outcome) return conn->stopReading();  // a stray exception: as a failed read
        conn->answered(watch, id, std::move(*outcome));
      });
    });
  } catch (const std::system_error& e) {
    // Out of threads (a process limit): this connection is closed, the server goes on.
    conn->setOnPool(false);
    refusals.warn("control connection closed", {{"error", std::string("start its task: ") + e.what()}});
    conn->close();
  }
}

void ControlServer::Loop::release(const std::shared_ptr<ControlConnection>& conn) { connections.erase(conn); }

void ControlServer::Loop::sendStateChanged() {
  fanOutPending.store(false);  // before the snapshot: a later commit posts again
  std::optional<ControlSnapshot> snapshot;
  OJson payload;
  // A copy again, since a connection whose queue is full is closed when the event is offered.
  const std::vector<std::shared_ptr<ControlConnection>> all(connections.begin(), connections.end());
  for (const auto& conn : all) {
    if (!conn->watching() || conn->closed()) continue;
    // Taken at the first watcher, so a commit that nobody watches costs no copy; later watchers in
    // this round share the same snapshot and payload.
    if (!snapshot) {
      snapshot = controller->state().Snapshot();
      payload = snapshot->toJson();
    }
    conn->stateChanged(*snapshot, payload, sequence);
  }
}

// Every commit of the store reaches the loop, which sends it to every watching connection.
void ControlServer::Loop::fanOutChanges() {
  while (controller->StateChanged().wait(ctx)) {
    // Joins bursts: of three commits made before the loop gets to run, the first finds false and
    // posts, the other two find true and post nothing, and the one snapshot covers all three.
    if (!fanOutPending.exchange(true)) asio::post(io, [this] { sendStateChanged(); });
  }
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
    if (endpoint.Address.empty()) endpoint.Address = DefaultControlSocketPath(stateDirectory, base::envValue);
    listener = TOVREL_TRY(listenControlSocket(endpoint.Address, ::geteuid()));
    // The Unix transport has no secret, so a token given by the caller is dropped and not kept in
    // the endpoint.
    endpoint.Token.clear();
  } else {
    return fail("unsupported control transport " + base::quote(endpoint.Network));
  }

  // The loop never blocks in accept: it accepts what is there, then waits for more.
  if (const int flags = ::fcntl(listener.get(), F_GETFL);
      flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    // No server object exists yet whose Close would remove the socket file, so it is removed here.
    if (endpoint.Network == kControlNetworkUnix) ::unlink(endpoint.Address.c_str());
    return fail(Error::wrap("start control server", Error::fromErrno("fcntl", "", err)));
  }

  // The constructor is private, so make_unique can't be used. From here every failure goes through
  // Close, which needs the listener and the endpoint to be in place before the loop is made.
  std::unique_ptr<ControlServer> server(new ControlServer());
  server->listener_ = std::move(listener);
  server->endpoint_ = std::move(endpoint);
  // A stray exception out of a handler is logged and the loop goes on with the next one.
  auto events =
      base::EventLoop::create(controller->options().Logger, "control task failed", "control server");
  if (!events) {
    (void)server->Close();
    const base::Error& why = events.error();
    return fail("start control server: " + (why.cause() != nullptr ? why.cause()->text() : why.text()));
  }
  // Reads server->endpoint_ because the local endpoint was moved from above.
  server->loop_ = std::make_unique<ControlServer::Loop>(std::move(*events), ctx, std::move(controller),
                                                        server->endpoint_, limits);
  if (auto started = server->loop_->start(server->listener_.get()); !started) {
    (void)server->Close();
    return fail(started.error());
  }
  return server;
}

ControlServer::ControlServer() = default;

ControlServer::~ControlServer() { (void)Close(); }

Status ControlServer::Close() {
  // A second caller at the same moment waits until the first has finished, so the server is down
  // whenever Close returns.
  std::call_once(closeOnce_, [this] {
    // The loop is null when start-up failed before it was made. Otherwise it must end first,
    // because it watches the listener that is closed next.
    if (loop_) loop_->shutdown();
    listener_.reset();
    if (endpoint_.Network == kControlNetworkUnix) ::unlink(endpoint_.Address.c_str());
  });
  return {};
}

}  // namespace tovrel::provider
