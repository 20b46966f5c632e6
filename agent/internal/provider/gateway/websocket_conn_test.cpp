#include "agent/internal/provider/gateway/websocket_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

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
    return WebSocketConn::accept(Context::background(), fd, {}).value();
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

}  // namespace
}  // namespace tovrel::provider
