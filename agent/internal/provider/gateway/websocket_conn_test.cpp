#include "agent/internal/provider/gateway/websocket_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "agent/internal/base/text.h"
#include "agent/internal/testing/websocket/websocket_server.h"

namespace tovrel::provider {
namespace {

using base::Context;

// A connected pair over loopback: the dialled side and the accepted side.
struct Pair {
  std::shared_ptr<WebSocketConn> client;
  std::shared_ptr<WebSocketConn> server;
};

Pair connectPair(size_t clientReadLimit = 0) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto accepted = std::async(std::launch::async, [listener] {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return tovrel::testing::acceptWebSocket(Context::background(), fd, {}).value();
  });
  WebSocketConn::DialOptions dial;
  dial.url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  dial.readLimit = clientReadLimit;
  Pair pair;
  pair.client = WebSocketConn::dial(Context::background(), dial).value();
  pair.server = accepted.get();
  ::close(listener);
  return pair;
}

// Messages sent while nobody reads, more than the read-ahead holds, arrive whole and in order,
// and the peer's close is reported only after them.
TEST(WebSocketConn, ReadsAheadInOrderAndReportsTheCloseAfterTheMessages) {
  Pair pair = connectPair();
  const size_t count = 60;
  const size_t size = 100 * 1024;  // 6 MB in all: the read-ahead fills, pauses and resumes
  std::thread sender([&] {
    for (size_t i = 0; i < count; ++i) {
      std::string m(size, static_cast<char>('a' + i % 26));
      m.replace(0, std::to_string(i).size(), std::to_string(i));
      ASSERT_TRUE(pair.server->write(Context::background(), std::move(m)).has_value());
    }
    pair.server->close(kCloseNormal, "bye", std::chrono::seconds(10));
  });
  auto first = pair.client->read(Context::background());
  ASSERT_TRUE(first) << first.error().text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the io thread run ahead
  for (size_t i = 1; i < count; ++i) {
    auto m = pair.client->read(Context::background());
    ASSERT_TRUE(m) << "message " << i << ": " << m.error().text();
    ASSERT_EQ(m->size(), size);
    EXPECT_EQ(m->substr(0, std::to_string(i).size()), std::to_string(i));
  }
  auto end = pair.client->read(Context::background());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), R"(websocket closed by peer: status = 1000 and reason = "bye")");
  EXPECT_FALSE(pair.client->read(Context::background()));  // and stays ended
  sender.join();
}

// A message over the reader's limit ends reading with the limit's text, after the messages
// before it.
TEST(WebSocketConn, OverLongMessageEndsReadingAfterTheEarlierOnes) {
  Pair pair = connectPair(1024);
  // The server reads, so that it answers the client's close at once.
  std::thread serverReader([&] { (void)pair.server->read(Context::background()); });
  ASSERT_TRUE(pair.server->write(Context::background(), "short").has_value());
  ASSERT_TRUE(pair.server->write(Context::background(), std::string(4096, 'x')).has_value());
  auto m = pair.client->read(Context::background());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, "short");
  auto over = pair.client->read(Context::background());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "read limited at 1025 bytes");
  serverReader.join();
}

// A server that sends the given bytes after its answer to the upgrade and ends its side, over a
// socket pair; the client is dialConnected's. close() is the close frame the client sent.
class RawServer {
 public:
  explicit RawServer(std::string frames) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    clientFd_ = fds[0];
    thread_ = std::thread([this, fd = fds[1], frames = std::move(frames)] { serve(fd, frames); });
  }
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::shared_ptr<WebSocketConn> dial() {
    WebSocketConn::DialOptions options;
    options.url = "ws://raw/";
    return WebSocketConn::dialConnected(Context::background(), clientFd_, options).value();
  }
  // Waits for the client to close the connection; the code of the close frame it sent, if any.
  std::optional<int> closeCode() {
    thread_.join();
    return closeCode_;
  }

 private:
  void serve(int fd, const std::string& frames) {
    std::string in;
    char buffer[4096];
    for (ssize_t n;
         in.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      in.append(buffer, static_cast<size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const size_t key = in.find(field) + field.size();
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(
        accept, boost::beast::string_view(in.data() + key, in.find("\r\n", key) - key));
    const std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(accept.data(), accept.size()) + "\r\n\r\n" + frames;
    EXPECT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    ::shutdown(fd, SHUT_WR);
    std::string sent;
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      sent.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    // A client's close frame: 0x88, the masked length, the mask, the masked code first.
    if (sent.size() >= 8 && static_cast<unsigned char>(sent[0]) == 0x88) {
      const auto byte = [&](size_t i) { return static_cast<unsigned char>(sent[6 + i] ^ sent[2 + i]); };
      closeCode_ = (byte(0) << 8) | byte(1);
    }
  }

  int clientFd_ = -1;
  std::thread thread_;
  std::optional<int> closeCode_;
};

// A text message is whole UTF-8 however its frames cut it: one that ends inside a character is
// refused with 1007 (invalid payload) also when its last frame is empty.
TEST(WebSocketConn, TextMessageEndingInsideACharacterIsRefused) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string frames;
    std::optional<std::string> message;  // none: refused
  };
  const Case cases[] = {
      {"character split across frames", std::string("\x01\x02\xe2\x82\x80\x01\xac", 7), euro},
      {"empty frames", std::string("\x01\x00\x00\x00\x80\x00", 6), ""},
      {"cut in the last frame", std::string("\x01\x01\xe2\x80\x01\x82", 6), std::nullopt},
      {"cut before an empty last frame", std::string("\x01\x02\xe2\x82\x80\x00", 6), std::nullopt},
      {"cut before empty frames", std::string("\x01\x01\xf0\x00\x00\x80\x00", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.frames);
    auto conn = server.dial();
    auto read = conn->read(Context::background());
    if (c.message) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, *c.message);
      conn->closeNow();
      continue;
    }
    ASSERT_FALSE(read) << base::quote(*read);
    EXPECT_EQ(read.error().text(), "read: the WebSocket frame payload was not valid utf8");
    EXPECT_EQ(server.closeCode(), kCloseInvalidPayload);
  }
}

}  // namespace
}  // namespace tovrel::provider
