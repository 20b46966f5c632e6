// The WebSocket frames of a server, as the agent reads the gateway's: the client side of the
// connection, Beast's framing under the connection's frame watch, read limit and close rules. The
// input is what the server sends after its answer to the upgrade (a server's frames, so unmasked);
// it then ends its side. The first message is read with read() and the rest with readEach, as the
// gateway session does, once with a limit beyond the input and once with a small one. Every message
// read is within the limit and valid UTF-8, and reading ends.
//
// The server is on the other end of a socket pair, and it and every connection run on one event
// loop of the process, so that an input costs no connect and no thread start.
#include <sys/socket.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/event_loop.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/gateway/websocket_conn.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace tovrel;

// The answer to the upgrade request whose key is given. Beast's own digest, not OpenSSL's, which
// would keep state of its own for the loop's thread that the leak check reports.
std::string upgradeAnswer(std::string_view key) {
  boost::beast::websocket::detail::sec_ws_accept_type accept;
  boost::beast::websocket::detail::make_sec_ws_accept(accept,
                                                      boost::beast::string_view(key.data(), key.size()));
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

// The server's end, on the connections' loop: reads the upgrade request, sends the answer and
// the frames, ends its side and reads what the client sends (its pongs and close) until the client
// closes. Sending and reading go on at once: a client that answers many pings while the frames go
// out must not stall them on a full socket.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(boost::asio::io_context& ioc, int fd, std::string_view frames)
      : socket_(ioc, boost::asio::local::stream_protocol(), fd), frames_(frames) {}

  // Runs on the loop; `done` once the client has closed.
  void start(std::promise<void>* done) {
    done_ = done;
    readRequest();
  }

 private:
  void readRequest() {
    socket_.async_read_some(boost::asio::buffer(buffer_), [self = shared_from_this()](auto ec, size_t n) {
      if (ec) std::abort();
      self->request_.append(self->buffer_.data(), n);
      if (self->request_.find("\r\n\r\n") == std::string::npos) return self->readRequest();
      self->answer();
    });
  }
  void answer() {
    constexpr std::string_view kKeyField = "Sec-WebSocket-Key: ";
    const size_t at = request_.find(kKeyField);
    if (at == std::string::npos) std::abort();
    const size_t begin = at + kKeyField.size();
    out_ = upgradeAnswer(std::string_view(request_).substr(begin, request_.find("\r\n", begin) - begin));
    out_.append(frames_);
    boost::asio::async_write(socket_, boost::asio::buffer(out_), [self = shared_from_this()](auto, size_t) {
      boost::system::error_code ignored;
      self->socket_.shutdown(boost::asio::socket_base::shutdown_send, ignored);
      self->end();
    });
    readRest();
  }
  void readRest() {
    socket_.async_read_some(boost::asio::buffer(buffer_), [self = shared_from_this()](auto ec, size_t) {
      if (!ec) return self->readRest();
      self->end();
    });
  }
  // Once for the sending and once for the reading.
  void end() {
    if (++ended_ == 2) done_->set_value();
  }

  boost::asio::local::stream_protocol::socket socket_;
  std::string frames_;
  std::string request_;
  std::string out_;
  std::array<char, 4096> buffer_{};
  std::promise<void>* done_ = nullptr;
  int ended_ = 0;
};

// Beyond what an input holds, as the gateway's limit is, and small enough for a read to take a
// small buffer: a read prepares room for the rest of the limit, up to 1 MiB, which would cost the
// sanitizers' allocator a fresh mapping for every connection.
constexpr size_t kLargeLimit = size_t{64} << 10;

void check(std::string_view text, size_t limit) {
  if (text.size() > limit || !base::validUTF8(text)) std::abort();
}

void readAll(const std::shared_ptr<base::EventLoop>& loop, std::string_view frames, size_t limit) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::promise<void> served;
  auto server = std::make_shared<Server>(loop->context(), fds[1], frames);
  loop->post([server, &served] { server->start(&served); });
  provider::WebSocketConn::DialOptions options;
  options.url = "ws://fuzz/";
  options.readLimit = limit;
  options.loop = loop;
  auto conn = provider::WebSocketConn::dialConnected(base::Context::background(), fds[0], options);
  if (!conn) std::abort();
  if (auto first = (*conn)->read(base::Context::background())) {
    check(*first, limit);
    // The connection ends on the loop once reading has ended, and the server with it.
    auto& reader = **conn;
    reader.readEach([limit](std::string& text) { check(text, limit); },
                    [conn = std::move(*conn)](base::Error) mutable { conn.reset(); });
  }
  conn->reset();
  served.get_future().wait();
}

}  // namespace

// A connection takes some 300 KiB (Beast's write buffer is 256 KiB of it): with AddressSanitizer's
// default quarantine of 256 MiB, freed memory would wait for some thousand inputs before it is used
// again, and every input would fault in fresh pages, at a third of the speed.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto loop = base::EventLoop::create().value();
  const std::string_view frames = fuzzing::asText(data, size);
  readAll(loop, frames, kLargeLimit);
  readAll(loop, frames, 100);
  return 0;
}
