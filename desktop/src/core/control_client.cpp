/*
 * Makes sure the app's agent is running and exchanges one framed JSON request and reply with it
 * over a Unix stream socket. control_request first calls ensure_agent, which holds its locks while
 * it starts or checks the process and waits until the socket accepts. It then copies the endpoint
 * and calls exchange on a new connection without those locks. Starting is thus serialized, while
 * requests from several threads can run side by side. Each failing step comes back as text for the
 * page, and a failed request is not sent again.
 */
#include "desktop/src/core/control_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/internal/provider/controlproto/control_protocol.h"
#include "desktop/src/core/owner_lock.h"
#include "desktop/src/core/state_paths.h"

namespace tovrel::desktop {
namespace {

using base::json::OJson;

std::string systemText(int err) { return std::strerror(err); }

base::Status create_state_dir(const std::string& dir) {
  // An empty path leaves nothing to create and counts as success. A directory that already exists
  // is not an error for create_directories either.
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail("create provider state directory: " + ec.message());
  return {};
}

// The limits apply to each send or receive call, not to the whole exchange, so a long frame
// arriving in pieces may take longer in total. Zero seconds would mean no limit at all.
base::Status set_control_timeouts(int fd, std::chrono::seconds read, std::chrono::seconds write) {
  auto set = [&](int option, std::chrono::seconds s) {
    timeval tv{static_cast<time_t>(s.count()), 0};
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
  };
  if (!set(SO_RCVTIMEO, read) || !set(SO_SNDTIMEO, write)) return base::fail(systemText(errno));
  return {};
}

// Whole-buffer I/O; a timed-out call fails with the system's "Resource temporarily unavailable".
base::Status write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a socket the agent has closed would raise SIGPIPE and by
    // default end the app. A call may also take only part of the data: if 60 of 100 bytes go out,
    // the loop sends the other 40.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::fail(systemText(errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Reads one frame's body; a failed read or the stream's end inside the frame fails with the
// socket's text or "failed to fill whole buffer", a bad length with `badSize` set.
base::Result<std::string> read_frame(int fd, bool& badSize) {
  provider::ControlFrameDecoder frame;
  std::array<char, size_t{64} * 1024> piece;
  while (!frame.complete()) {
    // Asking for no more than the decoder wants keeps the read inside this frame, and a large body
    // arrives in pieces of at most 64 KiB.
    const ssize_t r = ::recv(fd, piece.data(), std::min(piece.size(), frame.wanted()), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(systemText(errno));
    }
    if (r == 0) return base::fail("failed to fill whole buffer");
    if (!frame.feed(std::string_view(piece.data(), static_cast<size_t>(r)))) {
      // The flag is only ever set here, so the caller must start it as false. It lets exchange
      // tell a bad length from a failed read.
      badSize = true;
      return base::fail("invalid frame size");
    }
  }
  return frame.take();
}

// The reply's meaning: an `error` member (whatever it holds) fails, else `result` is the answer.
base::Result<OJson> interpret_reply(const OJson& reply) {
  if (!reply.is_object()) return base::fail("provider Agent returned no result");
  // An error wins over a result in the same reply, and even "error": null fails, with both default
  // texts. Code and message fall back separately: {"error":{"code":"busy"}} gives "busy: provider
  // operation failed".
  if (auto e = reply.find("error"); e != reply.end()) {
    std::string code = "operation_failed", message = "provider operation failed";
    if (e->is_object()) {
      if (auto c = e->find("code"); c != e->end() && c->is_string()) code = c->get<std::string>();
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = m->get<std::string>();
    }
    return base::fail(code + ": " + message);
  }
  // A result that is present but null is still an answer; only a missing one fails.
  if (auto r = reply.find("result"); r != reply.end()) return *r;
  return base::fail("provider Agent returned no result");
}

}  // namespace

base::Result<base::UniqueFd> connect_control(const ControlSocketPath& endpoint) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail("connect to provider Agent: " + systemText(errno));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, because copy writes none and relies on the
  // zeroed address. On Linux sun_path has 108 bytes, so 107 is the longest path accepted.
  if (endpoint.path.size() >= sizeof addr.sun_path) {
    return base::fail("connect to provider Agent: " + systemText(ENAMETOOLONG));
  }
  endpoint.path.copy(addr.sun_path, endpoint.path.size());
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    return base::fail("connect to provider Agent: " + systemText(errno));
  }
  return fd;
}

// The agent, owner and endpoint locks are taken in AppState's order and held to the end, including
// the readiness wait. Callers that arrive together therefore queue up, and one start serves them
// all. Taking the locks in another order elsewhere could deadlock.
base::Result<ControlSocketPath> ControlClient::ensure_agent() {
  auto agentGuard = state_.agent_process.lock();
  if (!agentGuard) return base::fail("Agent process lock is poisoned");
  std::optional<AgentProcess>& agent = **agentGuard;
  // This is read after the agent lock is held, so a thread that was waiting while the app began to
  // close does not start a new agent.
  if (state_.closing.load()) return base::fail("Tovrel is closing; local operations are stopped");
  const std::string stateDir = TOVREL_TRY(resolve_state_dir());
  TOVREL_TRYV(create_state_dir(stateDir));
  auto ownerGuard = state_.owner_lock.lock();
  if (!ownerGuard) return base::fail("Desktop owner lock is poisoned");
  // The owner lock is acquired once, before any agent is started, and stays in the state, so later
  // calls skip this step.
  if (!**ownerGuard) TOVREL_TRYV(acquire_owner_lock(stateDir, **ownerGuard));
  auto endpointGuard = state_.agent_endpoint.lock();
  if (!endpointGuard) return base::fail("Agent endpoint lock is poisoned");
  std::optional<ControlSocketPath>& endpoint = **endpointGuard;

  // The lambda works on the guarded values themselves, so it may run only while the agent and
  // endpoint locks are held. Clearing both together keeps an endpoint from outliving its process.
  auto remove_agent = [&] {
    agent.reset();  // stops it
    endpoint.reset();
  };
  if (agent) {
    ChildCheck c = agent->check_exit();
    if (c.state == ChildState::kError) return base::fail("inspect Agent process: " + systemText(c.err));
    if (c.state == ChildState::kExited) {
      remove_agent();
      return base::fail("The internal Agent exited. Close and reopen Tovrel.");
    }
  } else {
    const std::string socketPath = TOVREL_TRY(resolve_socket_path());
    // With no agent of its own, the app expects this connection to fail. If something answers,
    // another instance is using the socket, and starting a second agent on the same path has to be
    // avoided.
    if (connect_control(ControlSocketPath{socketPath})) {
      return base::fail("Another Tovrel Provider instance is running. Close it before opening this app.");
    }
    const std::string executable = TOVREL_TRY(resolve_agent_binary(state_));
    // The endpoint is set only after a successful start, so a failed start leaves both values
    // empty.
    agent = TOVREL_TRY(start_agent(executable, stateDir, socketPath));
    endpoint = ControlSocketPath{socketPath};
  }
  if (!endpoint) return base::fail("The internal Agent has no control endpoint");
  ControlSocketPath target = *endpoint;
  // An agent that was already running takes this loop too and normally passes on the first try. A
  // new one is tried until its socket accepts; with 3 attempts 100 ms apart, giving up would take
  // about 300 ms.
  for (int attempt = 0; attempt < limits_.readinessAttempts; ++attempt) {
    // Reading the flag on each pass keeps closing from waiting out all the attempts. The agent
    // stays in the state here, unlike after the last attempt, where it is stopped.
    if (state_.closing.load()) return base::fail("Tovrel is closing");
    if (connect_control(target)) return target;
    std::this_thread::sleep_for(limits_.readinessInterval);
  }
  remove_agent();
  return base::fail("provider Agent did not open its control socket");
}

base::Result<OJson> ControlClient::control_request(std::string_view method, const OJson& params) {
  TOVREL_TRYV(ensure_agent());
  ControlSocketPath endpoint;
  {
    // The locks of ensure_agent are released by now, so another thread may have removed the
    // endpoint, and it is checked again. It is copied so that this lock is not held during the
    // exchange, which can block for the whole read timeout.
    auto held = state_.agent_endpoint.lock();
    if (!held) return base::fail("Agent endpoint lock is poisoned");
    if (!**held) return base::fail("The internal Agent has no control endpoint");
    endpoint = ***held;
  }
  return exchange(endpoint, method, params);
}

base::Result<OJson> ControlClient::exchange(const ControlSocketPath& endpoint, std::string_view method,
                                            const OJson& params) {
  base::UniqueFd stream = TOVREL_TRY(connect_control(endpoint));
  // The atomic increment gives concurrent requests different ids: a counter at 7 yields "ui-7".
  // The id in the reply is not compared, since each connection carries a single request.
  const uint64_t id = next_request_id_.fetch_add(1);
  // Members in ascending order of their names; params exactly as the caller gave them.
  OJson request = OJson::object();
  request["id"] = "ui-" + std::to_string(id);
  request["method"] = std::string(method);
  request["params"] = params;
  request["type"] = "request";
  request["version"] = provider::kControlProtocolVersion;
  std::string body;
  body.reserve(128);
  // dump throws when a string in params is not valid UTF-8; here that becomes a failure text like
  // the others.
  try {
    body = request.dump();
  } catch (const std::exception& e) {
    return base::fail(std::string("encode control request: ") + e.what());
  }
  const auto frame = provider::encodeControlFrame(body);
  if (!frame) return base::fail("control request is too large");
  const auto readTimeout =
      method == provider::MethodAppUpdatePrepare::name ? limits_.prepareReadTimeout : limits_.readTimeout;
  if (auto s = set_control_timeouts(stream.get(), readTimeout, limits_.writeTimeout); !s) {
    return base::failWrap("set control timeouts", s.error());
  }
  if (auto s = write_all(stream.get(), frame->data(), frame->size()); !s) {
    return base::failWrap("write control request", s.error());
  }
  bool badSize = false;
  auto reply = read_frame(stream.get(), badSize);
  // This comes before the general check because a bad size also leaves reply as a failure, and
  // would otherwise be reported as a read error.
  if (badSize) return base::fail("provider Agent returned an invalid frame size");
  if (!reply) return base::failWrap("read control response", reply.error());
  OJson value;
  try {
    value = OJson::parse(*reply);
  } catch (const std::exception& e) {
    return base::fail(std::string("decode control response: ") + e.what());
  }
  return interpret_reply(value);
}

}  // namespace tovrel::desktop
