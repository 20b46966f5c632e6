// A WebSocket connection over Boost.Beast, for the gateway session and for loopback test servers
// (whose server side is in testing/websocket). Every socket operation runs on one event loop: a
// loop of the connection's own, or one that it shares with its user (the gateway session and its
// worker), who may then read and write without a hand-off from the loop's thread (readEach,
// queue). The blocking calls wait on any thread for their operation or for their Context. Writes
// from any number of threads are queued and each message goes out whole, in order; at most one
// read runs at a time. Thread-safe, except where a method says it belongs to the loop's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace tovrel::base {
class EventLoop;
}  // namespace tovrel::base

namespace tovrel::provider {

// One message to write: its own text, or bytes that `keep` holds alive until they are written
// (a line in a pooled read buffer, handed on without a copy).
struct Outgoing {
  std::string owned;
  std::shared_ptr<const void> keep;
  std::string_view kept;  // the bytes that keep holds; empty for an owned text

  static Outgoing owning(std::string text) { return Outgoing{std::move(text), nullptr, {}}; }
  static Outgoing shared(std::shared_ptr<const void> owner, std::string_view text) {
    return Outgoing{{}, std::move(owner), text};
  }
  const char* data() const { return kept.data() != nullptr ? kept.data() : owned.data(); }
  size_t size() const { return kept.data() != nullptr ? kept.size() : owned.size(); }
  // Lets go of the bytes; an owned text keeps its room for the next message.
  void release() {
    owned.clear();
    keep.reset();
    kept = {};
  }
};

// Close codes used by the agent.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupportedData = 1003;
inline constexpr int kCloseInvalidPayload = 1007;
inline constexpr int kClosePolicyViolation = 1008;
inline constexpr int kCloseMessageTooBig = 1009;

class WebSocketConn {
 public:
  struct CloseInfo {
    int code = 0;
    std::string reason;
  };

  // Carried by a read or write failure that happened because the peer closed the connection.
  struct PeerClosed : base::ErrorPayload {
    CloseInfo close;
  };
  // Carried by a dial failure when the server answered the upgrade with another HTTP status.
  struct UpgradeRefused : base::ErrorPayload {
    int status = 0;
  };

  struct DialOptions {
    std::string url;  // ws://, wss://, http:// or https://
    std::vector<std::pair<std::string, std::string>> headers;
    // A PEM file of certificates trusted besides the system store (test servers).
    std::string extraCAFile;
    size_t readLimit = 0;  // bytes per message; 0: no limit
    // The loop to run on (empty: one of the connection's own).
    std::shared_ptr<base::EventLoop> loop;
  };

  // Dials and completes the opening handshake; ends with the context. wss is verified against
  // the system trust store (and extraCAFile), with the host name.
  static base::Result<std::shared_ptr<WebSocketConn>> dial(const base::Context& ctx,
                                                           const DialOptions& options);
  // The client side on a socket already connected (the descriptor is taken over): dial's opening
  // handshake without its connect. The URL names the request's host and path; ws:// or http://.
  static base::Result<std::shared_ptr<WebSocketConn>> dialConnected(const base::Context& ctx, int fd,
                                                                    const DialOptions& options);
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // One whole text message, in the order sent. From the first read on, the io thread reads whole
  // messages ahead (up to 4 MiB of them) while the reader handles the last one; a failure is
  // reported after the messages read before it. A message over the read limit closes the
  // connection with 1009 and "read limited at <limit+1> bytes", as soon as a frame header
  // announces it; a 64-bit frame length with its top bit set closes it with 1002 and "invalid
  // frame length"; a binary message closes it with 1003. When the context ends first, the
  // connection is closed at once (unless a close handshake is already under way) and no further
  // read succeeds. With readAt, also when the io thread had the whole message (the reader may
  // take it later).
  base::Result<std::string> read(const base::Context& ctx, base::Clock::time_point* readAt = nullptr);
  // Queues one text message; it goes out whole, after those queued before it. Returns once it is
  // queued, or, while more than 1 MiB waits, once the queue has drained below that or the context
  // ended. Fails when the connection is closing or closed, or an earlier write failed.
  base::Status write(const base::Context& ctx, std::string text);
  // The close handshake with a code and reason, after the messages already queued; bounded by
  // `limit`, after which the socket is closed anyway. A second call waits for the first close.
  void close(int code, const std::string& reason, base::Clock::duration limit);
  // Starts the same close without waiting; `done` runs on the io thread when it has completed.
  void closeAsync(int code, const std::string& reason, base::Clock::duration limit,
                  std::function<void()> done);
  // Closes the socket without a handshake; pending and later operations fail.
  void closeNow();
  // How long data sent may stay unacknowledged by the peer before the connection fails (the
  // socket's TCP user time-out), so that a peer that vanished is noticed in that time and not
  // only when TCP gives up after many minutes.
  void setUnacknowledgedLimit(std::chrono::milliseconds limit);
  // The close frame received from the peer, once there was one.
  std::optional<CloseInfo> peerClose() const;

  // From now on hands each whole message to onMessage on the loop's thread as soon as it is read
  // (those already read ahead first), instead of read(); the text is valid during the call, and
  // onMessage may take it (move from it) to keep it. The
  // failure that ends reading goes to onEnd, once, and nothing more to either. The same limits
  // and closes as read(). Call it once, with no read() running.
  void readEach(std::function<void(std::string&)> onMessage, std::function<void(base::Error)> onEnd);
  // Loop's thread only: queues a message without waiting, after those queued before it. Fails
  // when the connection is closing or closed, or an earlier write failed.
  base::Status queue(Outgoing message);
  // Whether more than 1 MiB waits to be written (a writer should pause).
  bool backlogged() const;
  // Loop's thread only: runs fn on the loop's thread once the backlog is at most 1 MiB or the
  // connection closed (at once when it already is).
  void whenDrained(std::function<void()> fn);

  struct Impl;

 private:
  WebSocketConn(std::shared_ptr<Impl> impl, std::shared_ptr<base::EventLoop> ownLoop);
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<base::EventLoop> ownLoop_;  // a loop of the connection's own, ended with it
};

}  // namespace tovrel::provider
