// The WebSocket frames of a peer, as the connection reads them: Beast's framing under the
// connection's own frame watch, read limit and close rules. The input is what the peer sends
// after the opening handshake (a client's frames, so masked); it then ends its side. Each input
// is read once with the gateway's limit and once with a small one. Every message read is within
// the limit, and reading ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/gateway/websocket_conn.h"
#include "agent/internal/testing/websocket/websocket_server.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace tovrel;

constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: fuzz\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void readAll(std::string_view frames, size_t limit) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const int peer = fds[1];
  // What the connection writes (its answer to the upgrade, pongs, its close) stays unread: it is
  // small beside the socket's buffer.
  if (!sendAll(peer, kUpgrade)) std::abort();
  testing::WebSocketAcceptOptions options;
  options.readLimit = limit;
  auto conn = testing::acceptWebSocket(base::Context::background(), fds[0], options);
  if (!conn) std::abort();
  // The frames go out only once the upgrade is done: the request's reader may read ahead.
  (void)sendAll(peer, frames);
  ::shutdown(peer, SHUT_WR);
  for (;;) {
    auto message = (*conn)->read(base::Context::background());
    if (!message) break;
    if (message->size() > limit) std::abort();
  }
  conn->reset();
  ::close(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frames = fuzzing::asText(data, size);
  readAll(frames, protocol::kMaxGatewayMessageBytes);
  readAll(frames, 100);
  return 0;
}
