#include "agent/internal/provider/control/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/event_loop.h"
#include "agent/internal/base/repeated_log.h"
#include "agent/internal/base/task_guard.h"
#include "agent/internal/base/task_threads.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/control/control_socket.h"

namespace tovrel::provider {

using base::Error;
using base::fail;
using base::Status;
using base::UniqueFd;
using base::json::OJson;
namespace asio = boost::asio;

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

const char kLoopbackRefused[] = "control port must be a loopback address with a port";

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

std::string realGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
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

// ---- the event loop ----

// One accepted connection. Everything here runs on the loop's thread, except that a method which
// does not only read runs on a pool thread and hands its outcome back to the loop.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  enum class Offer { kTaken, kClosed, kFull };

  ControlConnection(ControlServer::Loop& loop, asio::io_context& io) : loop_(loop), socket_(io), timer_(io) {}

  // Takes the accepted descriptor; false (descriptor closed) when the loop cannot watch it.
  bool adopt(UniqueFd fd, boost::system::error_code& ec) {
    socket_.assign(fd.get(), ec);
    if (ec) return false;
    (void)fd.release();
    return true;
  }

  // Waits for the next request for at most `limit`, reading what is already there at once.
  void startReading(std::chrono::milliseconds limit);
  // A method's outcome, answered; then the next request is read.
  void answered(bool watch, const std::string& id, std::expected<OJson, ControlError> outcome);
  // The reading side stops: what is queued is still sent, then the connection closes.
  void stopReading();
  // Closes at once: queued items are dropped.
  void close();
  // Queues one record without waiting: taken, dropped (closed) or refused (full: closes).
  Offer offer(OJson item);
  // Queues a state.changed event when the snapshot is newer than what this connection has seen.
  void stateChanged(const ControlSnapshot& snapshot, const OJson& payload, std::atomic<uint64_t>& sequence);

  bool closed() const { return closed_; }
  // Whether a request of this connection passed its checks; until then its place can be taken.
  bool asked() const { return asked_; }
  // Reads what has already arrived, so that a request sent before its place is taken counts.
  void catchUp() {
    if (reading_ == Reading::kFrame) turn([&] { readSome(); });
  }
  uint64_t admission() const { return admission_; }
  void setAdmission(uint64_t n) { admission_ = n; }
  bool watching() const { return watching_; }
  bool onPool() const { return onPool_; }
  void setOnPool(bool on) { onPool_ = on; }

 private:
  enum class Reading { kFrame, kRunning, kStopped };

  void readSome();
  void frameArrived();
  void respond(const std::string& id, std::expected<OJson, ControlError> outcome);
  void writeSome();
  void waitFor(bool write);
  void armTimer();
  void timerFired();
  // Runs one turn of this connection; a stray exception ends the connection as a failed read.
  template <class Body>
  void turn(Body&& body);

  ControlServer::Loop& loop_;
  asio::posix::stream_descriptor socket_;
  asio::steady_timer timer_;  // the earlier of the read and the write deadline
  uint64_t timerGeneration_ = 0;
  std::optional<base::Clock::time_point> timerAt_;  // when the pending wait fires; none without one

  Reading reading_ = Reading::kStopped;
  ControlFrameDecoder frame_;  // the request being read
  std::optional<base::Clock::time_point> readDeadline_;
  bool readWaiting_ = false;
  std::set<std::string> seen_;  // request ids of this connection
  bool asked_ = false;
  uint64_t admission_ = 0;  // the order of admission: lower is older
  bool watching_ = false;
  uint64_t shownRevision_ = 0;  // the newest revision this connection was sent
  bool onPool_ = false;         // a method of this connection runs on the pool

  std::deque<OJson> queue_;  // waiting to be sent; at most kControlQueueSlots
  std::string outFrame_;     // the frame being sent
  size_t outDone_ = 0;       // bytes of it sent
  bool sending_ = false;
  std::optional<base::Clock::time_point> writeDeadline_;
  bool writeWaiting_ = false;
  bool finished_ = false;  // no more requests are taken: close once the queue is sent
  bool closed_ = false;
};

struct ControlServer::Loop {
  Loop(std::shared_ptr<base::EventLoop> loop, const base::Context& parent, std::shared_ptr<AgentController> c,
       const ControlEndpoint& endpoint, ControlServerLimits l)
      : events(std::move(loop)),
        io(events->context()),
        controller(std::move(c)),
        logger(controller->options().Logger),
        refusals(logger),
        overSocket(endpoint.Network == kControlNetworkUnix),
        token(endpoint.Token),
        limits(l),
        listenWait(io),
        acceptPause(io),
        pool(std::chrono::seconds(30), 4) {
    std::tie(ctx, cancel) = base::Context::withCancel(parent);
  }

  // Starts the change fan-out and the accept task; the accept task is running on success.
  Status start(int listener);
  // Ends the server's context, closes every connection, waits for every task and thread.
  void shutdown();

  void acceptReady();
  void admit(UniqueFd connection);
  // Below the cap: true at once, else after closing the oldest connection that has not asked
  // anything; false when every place serves requests.
  bool makeRoom();
  // The open connection admitted first among those that have not asked anything; null when none.
  std::shared_ptr<ControlConnection> oldestWaiting() const;
  void closeAll();
  void runOnPool(const std::shared_ptr<ControlConnection>& conn, ControlRequest request, ControlCall call);
  void release(const std::shared_ptr<ControlConnection>& conn);
  void sendStateChanged();
  void fanOutChanges();

  // First, so that it ends last: everything below that waits on the loop uses its context.
  const std::shared_ptr<base::EventLoop> events;
  asio::io_context& io;
  const std::shared_ptr<AgentController> controller;
  const std::shared_ptr<base::Logger> logger;
  // Connections closed for want of room, threads or watching: a peer can make these repeat.
  base::RepeatedLog refusals;
  const bool overSocket;
  const std::string token;  // the TCP transport's secret; empty on the Unix socket
  const ControlServerLimits limits;
  base::Context ctx;  // the server's lifetime, a child of the context given at start
  base::CancelFunc cancel;
  base::DoneCallback ctxEnded;  // closes every connection when ctx ends
  std::atomic<uint64_t> sequence{0};
  std::atomic<bool> fanOutPending{false};

  // Loop thread only.
  asio::posix::stream_descriptor listenWait;  // the listener, watched (owned by the server)
  asio::steady_timer acceptPause;
  std::set<std::shared_ptr<ControlConnection>> connections;  // open, or closed with a method on the pool
  bool stopping = false;
  uint64_t admissions = 0;
  std::array<char, size_t{64} * 1024> scratch;  // each read of a body, before it is appended

  base::TaskThreads pool;  // the methods that do not only read
  std::thread fanOutThread;
};

template <class Body>
void ControlConnection::turn(Body&& body) {
  if (!base::runGuarded(loop_.logger, "control task failed", "control connection",
                        std::forward<Body>(body))) {
    stopReading();
  }
}

void ControlConnection::startReading(std::chrono::milliseconds limit) {
  if (closed_ || finished_) return;
  reading_ = Reading::kFrame;
  frame_ = ControlFrameDecoder();
  readDeadline_ = base::Clock::now() + limit;
  armTimer();
  readSome();
}

void ControlConnection::readSome() {
  while (!closed_ && reading_ == Reading::kFrame) {
    const size_t want = std::min(loop_.scratch.size(), frame_.wanted());
    const ssize_t got = ::recv(socket_.native_handle(), loop_.scratch.data(), want, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitFor(false);
    if (got <= 0) return stopReading();  // end of stream or a failed read: no answer
    // A bad length gets no answer either.
    if (!frame_.feed(std::string_view(loop_.scratch.data(), static_cast<size_t>(got)))) return stopReading();
    if (frame_.complete()) return frameArrived();
  }
}

void ControlConnection::frameArrived() {
  reading_ = Reading::kRunning;
  readDeadline_.reset();
  ControlRequest request;
  const bool decoded = decodeControlFrame(frame_.take(), request).has_value();
  if (!decoded || loop_.ctx.done()) return stopReading();
  if (!loop_.token.empty() && !base::constantTimeEqual(request.Token, loop_.token)) {
    respond("unauthorized",
            std::unexpected(ControlError{"unauthorized",
                                         "this request did not come from the Tovrel desktop app", false}));
    return stopReading();
  }
  base::secureZero(request.Token);
  auto call = decodeControlRequest(request);
  if (!call) {
    respond(request.ID, std::unexpected(ControlError{"invalid_request", call.error().text(), false}));
    return stopReading();
  }
  asked_ = true;
  if (!seen_.insert(request.ID).second) {
    respond(request.ID,
            std::unexpected(ControlError{"duplicate_request_id", "request id was already used", false}));
    return stopReading();
  }
  if (controlMethodOnlyReads(request.Method)) {
    auto outcome = dispatchControlRequest(*loop_.controller, loop_.ctx, *call);
    return answered(request.Method == MethodStateWatch::name, request.ID, std::move(outcome));
  }
  loop_.runOnPool(shared_from_this(), std::move(request), std::move(*call));
}

void ControlConnection::answered(bool watch, const std::string& id,
                                 std::expected<OJson, ControlError> outcome) {
  if (closed_) return;
  // A watch starts its events after its answer, which already shows the state up to its revision;
  // a later watch on the same connection is answered alike and starts nothing more.
  const bool startsWatching = watch && outcome.has_value() && !watching_;
  const uint64_t revision = startsWatching ? outcome->value("revision", uint64_t{0}) : 0;
  respond(id, std::move(outcome));
  if (closed_) return;
  if (startsWatching) {
    watching_ = true;
    shownRevision_ = revision;
  }
  startReading(loop_.limits.read);
}

void ControlConnection::respond(const std::string& id, std::expected<OJson, ControlError> outcome) {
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
    response.Error = ControlError{"encode_error", "could not encode control response", false};
    encoded = response.toJson();
  }
  if (encoded) offer(std::move(*encoded));
}

void ControlConnection::stopReading() {
  if (closed_) return;
  reading_ = Reading::kStopped;
  readDeadline_.reset();
  watching_ = false;
  finished_ = true;
  if (!writeWaiting_) writeSome();  // sends what is queued, then closes
}

ControlConnection::Offer ControlConnection::offer(OJson item) {
  if (closed_) return Offer::kClosed;
  if (queue_.size() >= kControlQueueSlots) {
    close();  // a client that does not read is not waited for
    return Offer::kFull;
  }
  queue_.push_back(std::move(item));
  if (!writeWaiting_) writeSome();
  return Offer::kTaken;
}

void ControlConnection::stateChanged(const ControlSnapshot& snapshot, const OJson& payload,
                                     std::atomic<uint64_t>& sequence) {
  // A change that the answer (or the last event) already showed brings nothing.
  if (!watching_ || closed_ || snapshot.Revision <= shownRevision_) return;
  shownRevision_ = snapshot.Revision;
  OJson event = OJson::object();
  event["version"] = kControlProtocolVersion;
  event["type"] = kControlTypeEvent;
  event["event"] = kControlEventStateChanged;
  event["sequence"] = sequence.fetch_add(1) + 1;
  event["payload"] = payload;
  if (offer(std::move(event)) != Offer::kTaken) watching_ = false;
}

void ControlConnection::writeSome() {
  while (!closed_) {
    if (!sending_) {
      if (queue_.empty()) {
        if (finished_) close();
        return;
      }
      auto frame = encodeControlFrame(base::json::dump(queue_.front()));
      queue_.pop_front();
      if (!frame) return close();
      outFrame_ = std::move(*frame);
      outDone_ = 0;
      sending_ = true;
      writeDeadline_ = base::Clock::now() + loop_.limits.write;
    }
    const ssize_t put = ::send(socket_.native_handle(), outFrame_.data() + outDone_,
                               outFrame_.size() - outDone_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      armTimer();
      return waitFor(true);
    }
    if (put < 0) return close();
    outDone_ += static_cast<size_t>(put);
    if (outDone_ == outFrame_.size()) {
      sending_ = false;
      writeDeadline_.reset();
      std::string().swap(outFrame_);
    }
  }
}

// Waits until the socket can be read (or written), then reads (or writes) on. Called only after a
// read or write found nothing to do: the loop's descriptors report edges, not levels.
void ControlConnection::waitFor(bool write) {
  bool& waiting = write ? writeWaiting_ : readWaiting_;
  if (waiting) return;
  waiting = true;
  socket_.async_wait(
      write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
      [self = shared_from_this(), write](const boost::system::error_code& ec) {
        (write ? self->writeWaiting_ : self->readWaiting_) = false;
        if (ec || self->closed_) return;
        self->turn([&] { write ? self->writeSome() : self->readSome(); });
      });
}

// The timer waits for the earlier deadline. A wait that would fire too late is replaced; one that
// fires early (a deadline moved later) finds nothing due and waits again.
void ControlConnection::armTimer() {
  std::optional<base::Clock::time_point> next = readDeadline_;
  if (writeDeadline_ && (!next || *writeDeadline_ < *next)) next = writeDeadline_;
  if (!next || closed_ || (timerAt_ && *timerAt_ <= *next)) return;
  timerAt_ = next;
  timer_.expires_at(*next);
  timer_.async_wait(
      [self = shared_from_this(), generation = ++timerGeneration_](const boost::system::error_code& ec) {
        if (generation != self->timerGeneration_) return;  // replaced by a later wait
        self->timerAt_.reset();
        if (ec || self->closed_) return;
        self->turn([&] { self->timerFired(); });
      });
}

void ControlConnection::timerFired() {
  const auto now = base::Clock::now();
  if (writeDeadline_ && now >= *writeDeadline_) return close();  // a write that does not finish
  if (readDeadline_ && now >= *readDeadline_) {
    stopReading();  // no request in time: no answer
    if (closed_) return;
  }
  armTimer();
}

void ControlConnection::close() {
  if (closed_) return;
  const auto keep = shared_from_this();  // the loop may hold the last reference
  closed_ = true;
  finished_ = true;
  watching_ = false;
  reading_ = Reading::kStopped;
  queue_.clear();
  readDeadline_.reset();
  writeDeadline_.reset();
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
  boost::system::error_code ignored;
  socket_.close(ignored);  // pending waits end with operation_aborted
  timer_.cancel();
  ++timerGeneration_;
  if (!onPool_) loop_.release(keep);
}

Status ControlServer::Loop::start(int listener) {
  boost::system::error_code ec;
  listenWait.assign(listener, ec);
  if (ec) return fail("start control server: " + ec.message());
  ctxEnded = ctx.onDone([this] { asio::post(io, [this] { closeAll(); }); });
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
    stopping = true;
    acceptPause.cancel();
    boost::system::error_code ignored;
    listenWait.cancel(ignored);
    closeAll();
  });
  if (fanOutThread.joinable()) fanOutThread.join();
  pool.waitAll();  // their outcomes are posted to the loop before they end
  asio::post(io, [this] {
    closeAll();
    (void)listenWait.release();  // the server closes the listener itself
  });
  events->stop();  // the loop returns once the cancelled waits have run
}

void ControlServer::Loop::acceptReady() {
  const uid_t self = ::getuid();
  while (!stopping) {
    UniqueFd connection(::accept4(listenWait.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Out of descriptors or the like: try again after a pause.
      acceptPause.expires_after(kAcceptRetryPause);
      acceptPause.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) acceptReady();
      });
      return;
    }
    if (overSocket) {
      auto peer = peerUserID(connection.get());
      if (!peer || *peer != self) continue;  // closed without a byte
    }
    admit(std::move(connection));
  }
  if (stopping) return;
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
  conn->setAdmission(++admissions);
  connections.insert(conn);
  conn->startReading(limits.firstRead);
}

// A place held by a connection that has asked nothing yet goes to the newcomer, so that idle
// connections of a stranger cannot keep the app out: the app sends its request at once, so its
// connection is never the oldest of those that wait.
bool ControlServer::Loop::makeRoom() {
  if (connections.size() < static_cast<size_t>(kMaxControlConnections)) return true;
  bool room = true;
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
    if (conn->closed() || conn->asked()) continue;
    if (!oldest || conn->admission() < oldest->admission()) oldest = conn;
  }
  return oldest;
}

void ControlServer::Loop::closeAll() {
  const std::vector<std::shared_ptr<ControlConnection>> all(connections.begin(), connections.end());
  for (const auto& conn : all) conn->close();
}

void ControlServer::Loop::runOnPool(const std::shared_ptr<ControlConnection>& conn, ControlRequest request,
                                    ControlCall call) {
  conn->setOnPool(true);
  try {
    pool.spawn([this, conn, request = std::move(request), call = std::move(call)]() mutable {
      std::optional<std::expected<OJson, ControlError>> outcome;
      base::runGuarded(logger, "control task failed", "control connection",
                       [&] { outcome = dispatchControlRequest(*controller, ctx, call); });
      // The connection goes back to the loop, and is let go there.
      asio::post(io, [this, conn, watch = request.Method == MethodStateWatch::name,
                      id = std::move(request.ID), outcome = std::move(outcome)]() mutable {
        conn->setOnPool(false);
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
  const std::vector<std::shared_ptr<ControlConnection>> all(connections.begin(), connections.end());
  for (const auto& conn : all) {
    if (!conn->watching() || conn->closed()) continue;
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
    if (endpoint.Address.empty()) endpoint.Address = DefaultControlSocketPath(stateDirectory, realGetenv);
    listener = TOVREL_TRY(listenControlSocket(endpoint.Address, ::geteuid()));
    endpoint.Token.clear();
  } else {
    return fail("unsupported control transport " + base::quote(endpoint.Network));
  }

  // The loop never blocks in accept: it accepts what is there, then waits for more.
  if (const int flags = ::fcntl(listener.get(), F_GETFL);
      flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    if (endpoint.Network == kControlNetworkUnix) ::unlink(endpoint.Address.c_str());
    return fail(Error::wrap("start control server", Error::fromErrno("fcntl", "", err)));
  }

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
  std::call_once(closeOnce_, [this] {
    if (loop_) loop_->shutdown();
    listener_.reset();
    if (endpoint_.Network == kControlNetworkUnix) ::unlink(endpoint_.Address.c_str());
  });
  return {};
}

}  // namespace tovrel::provider
