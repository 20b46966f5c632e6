// FrameWatch follows the frames of the bytes that a WebSocket connection receives, so that a
// frame header announcing more than the read limit is refused as soon as it arrives: Beast checks
// a length only once the payload comes, and a peer that announces a huge frame and sends nothing
// more would hold the reader until some other time-out. The opening handshake's HTTP head comes
// first and is skipped. WatchedStream puts one in front of Beast's WebSocket layer. Neither is
// thread-safe: each belongs to its connection's loop.
#pragma once

#include <array>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tovrel::provider {

class FrameWatch {
 public:
  struct Refusal {
    int code = 0;
    std::string reason;
  };

  void setLimit(size_t limit) { limit_ = limit; }
  const std::optional<Refusal>& refusal() const { return refusal_; }

  // Follows the next bytes of the stream; returns how many of them come before a refused frame
  // header (all of them while none was refused).
  size_t see(const unsigned char* data, size_t size);

 private:
  void endHeader();

  size_t limit_ = 0;
  bool inHead_ = true;
  uint32_t headEnd_ = 0;  // the last four bytes of the HTTP head
  uint64_t position_ = 0;
  uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  uint64_t message_ = 0;    // payload bytes of the current message so far
  std::array<unsigned char, 14> header_{};
  size_t headerBytes_ = 0;
  uint64_t headerAt_ = 0;
  std::optional<Refusal> refusal_;
};

// The stream under Beast's WebSocket layer (the socket, or TLS over it) with a FrameWatch on what
// it reads. Once a frame is refused, its header and everything after it stay from Beast: the next
// read that Beast makes tells the owner (onRefused) and then only drains the stream, and ends
// with the stream's own end or failure.
template <class Next>
class WatchedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit WatchedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }
  FrameWatch& watch() { return watch_; }
  // Runs on the stream's thread within a read; the owner must not start operations from it.
  void onRefused(std::function<void(const FrameWatch::Refusal&)> fn) { onRefused_ = std::move(fn); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (watch_.refusal()) {
      drain(std::forward<Handler>(handler));
      return;
    }
    next_.async_read_some(
        buffers, Seen<Buffers, std::decay_t<Handler>>{{this, std::forward<Handler>(handler)}, buffers});
  }
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  // Our step in front of the caller's handler, run where the handler would be.
  template <class Handler>
  struct Step {
    WatchedStream* self;
    Handler handler;
    using executor_type = boost::asio::associated_executor_t<Handler, typename Next::executor_type>;
    executor_type get_executor() const {
      return boost::asio::get_associated_executor(handler, self->next_.get_executor());
    }
  };
  template <class Buffers, class Handler>
  struct Seen : Step<Handler> {
    Buffers buffers;
    void operator()(boost::beast::error_code ec, size_t n) {
      auto* self = this->self;
      size_t passed = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && passed < n; ++it) {
        const boost::asio::mutable_buffer piece = *it;
        const size_t size = std::min(piece.size(), n - passed);
        const size_t fine = self->watch_.see(static_cast<const unsigned char*>(piece.data()), size);
        passed += fine;
        if (fine < size) break;
      }
      if (self->watch_.refusal() && passed == 0) {
        self->drain(std::move(this->handler));
        return;
      }
      this->handler(ec, passed);
    }
  };
  template <class Handler>
  struct Drained : Step<Handler> {
    void operator()(boost::beast::error_code ec, size_t) {
      if (!ec) {
        this->self->next_.async_read_some(boost::asio::buffer(this->self->drainBuffer_), std::move(*this));
        return;
      }
      this->handler(ec, 0);
    }
  };
  template <class Handler>
  void drain(Handler&& handler) {
    if (!told_ && onRefused_) {
      told_ = true;
      onRefused_(*watch_.refusal());
    }
    next_.async_read_some(boost::asio::buffer(drainBuffer_),
                          Drained<std::decay_t<Handler>>{{this, std::forward<Handler>(handler)}});
  }

  Next next_;
  FrameWatch watch_;
  std::function<void(const FrameWatch::Refusal&)> onRefused_;
  bool told_ = false;
  std::array<char, 4096> drainBuffer_{};
};

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WatchedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}
template <class Next>
void teardown(boost::beast::role_type role, WatchedStream<Next>& stream, boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace tovrel::provider
