// The server side of a WebSocketConn, for the fakes and tests that stand in for a gateway: the
// opening handshake (over TLS with a certificate and key, else plain) on a socket accepted from a
// listener. The connection it gives is the client's own type, with its limits and closes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/gateway/websocket_conn.h"

namespace tovrel::testing {

// Request headers of an upgrade, names in lower case.
using WebSocketHeaders = std::map<std::string, std::string>;

struct WebSocketAcceptOptions {
  std::string certificatePem;  // with the private key: TLS; both empty: plain
  std::string privateKeyPem;
  // Returns 0 to accept the upgrade, else the HTTP status to answer it with.
  std::function<int(const WebSocketHeaders&)> decide;
  size_t readLimit = 0;
};

// The server side on an accepted TCP socket (the descriptor is taken over), on a loop of its own.
base::Result<std::shared_ptr<provider::WebSocketConn>> acceptWebSocket(const base::Context& ctx, int fd,
                                                                       const WebSocketAcceptOptions& options);

}  // namespace tovrel::testing
