/*
 * Exercises the server over real loopback sockets: routing, byte ranges, chunked and cut bodies,
 * interrupted pauses and TLS. Each test starts its own server through startServer(); the plain
 * HTTP ones talk to it through Conn, whose single socket shows whether the framing holds from one
 * response to the next, while the TLS test builds its own client stream. Handlers run on server
 * threads, so their results come back in responses, in the request log or through promises.
 */
#include "agent/internal/testing/servers/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <future>

namespace tovrel::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A minimal client on one connection, so tests can send several requests on it.
class Conn {
 public:
  explicit Conn(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  void send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

  // Sends one request and blocks for its response. Without err a read error fails the test; with
  // err the caller gets the error along with whatever was parsed, which suits a response that is
  // meant to break off.
  bhttp::response<bhttp::string_body> roundTrip(
      bhttp::verb verb, const std::string& target,
      const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
      boost::system::error_code* err = nullptr) {
    bhttp::request<bhttp::string_body> req(verb, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    // A POST goes through prepare_payload() even with an empty body, so that it carries a
    // Content-Length of 0.
    if (!body.empty() || verb == bhttp::verb::post) {
      req.body() = body;
      req.prepare_payload();
    }
    bhttp::write(socket_, req);
    bhttp::response_parser<bhttp::string_body> parser;
    // A HEAD response may declare a length but has no body; without skip() the parser would wait
    // for bytes that never come.
    parser.skip(verb == bhttp::verb::head);
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    if (err != nullptr) {
      *err = ec;
    } else {
      EXPECT_FALSE(ec) << ec.message();
    }
    return parser.release();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  // Shared by all round trips, since a read may take in bytes beyond the current response.
  boost::beast::flat_buffer buffer_;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. On failure it returns
// null, so callers assert on the pointer before using it.
std::unique_ptr<HttpServer> startServer(HttpServerOptions options = {}) {
  auto server = HttpServer::create(std::move(options));
  EXPECT_TRUE(server) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

TEST(HttpServer, RoutesRecordsAndKeepsConnectionsAlive) {
  auto server = startServer();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()));
  server->handle("/echo", [](const HttpServerRequest& req, HttpResponseWriter& w) {
    w.respond(201, req.method + " " + req.query + " " + req.body, {{"X-Seen", req.header("x-token")}});
  });
  server->handle("/files/*",
                 [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, "files"); });
  server->handle("/files/deep/*",
                 [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, "deep"); });
  server->handle("/moved", [](const HttpServerRequest&, HttpResponseWriter& w) { w.redirect(302, "/echo"); });

  Conn conn(server->port());
  auto r1 = conn.roundTrip(bhttp::verb::post, "/echo?a=1", {{"X-Token", "t"}}, "payload");
  EXPECT_EQ(r1.result_int(), 201);
  EXPECT_EQ(r1.body(), "POST a=1 payload");
  EXPECT_EQ(r1["X-Seen"], "t");
  EXPECT_EQ(conn.roundTrip(bhttp::verb::get, "/files/a/b").body(), "files");
  EXPECT_EQ(conn.roundTrip(bhttp::verb::get, "/files/deep/x").body(), "deep");
  auto moved = conn.roundTrip(bhttp::verb::get, "/moved");
  EXPECT_EQ(moved.result_int(), 302);
  EXPECT_EQ(moved[bhttp::field::location], "/echo");
  EXPECT_EQ(conn.roundTrip(bhttp::verb::get, "/nothing").result_int(), 404);

  // All five requests went over one socket, so a count above 1 would mean the server had dropped
  // keep-alive.
  EXPECT_EQ(server->connectionCount(), 1u);
  auto log = server->requests();
  // The redirect adds no entry of its own, because the client does not follow it.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/echo?a=1");
  EXPECT_EQ(log[0].path, "/echo");
  EXPECT_EQ(log[0].query, "a=1");
  EXPECT_EQ(log[0].body, "payload");
  EXPECT_EQ(log[0].header("X-TOKEN"), "t");
  EXPECT_EQ(log[0].connection, 1u);
  EXPECT_EQ(log[4].path, "/nothing");
}

TEST(HttpServer, ServeContentAnswersRanges) {
  auto server = startServer();
  ASSERT_TRUE(server);
  const std::string content = "0123456789";
  ServeContentOptions options;
  options.headers = {{"ETag", "\"v1\""}};
  // Splits the 10 bytes into writes of 3, 3, 3 and 1, so pieces have to join up correctly.
  options.pieceSize = 3;
  server->handle("/f", [&](const HttpServerRequest& req, HttpResponseWriter& w) {
    serveContent(req, w, content, options);
  });
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  // The unsatisfiable rows start just past the last byte (10 of 10), end before they start, or ask
  // for the last zero bytes. "5-100" is clamped rather than refused, and the list of two ranges
  // falls back to the whole content.
  const Case cases[] = {
      {"", 200, "", content},
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=4-2", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=0-1,4-5", 200, "", content},
  };
  // One connection for all the cases, so a wrong Content-Length in one would upset the next.
  Conn conn(server->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.range.empty()) headers.emplace_back("Range", c.range);
    auto r = conn.roundTrip(bhttp::verb::get, "/f", headers);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r[bhttp::field::content_range], c.contentRange);
    EXPECT_EQ(r.body(), c.body);
    // Holds for the 416 rows as well, because the extra headers are added before the range is
    // looked at.
    EXPECT_EQ(r[bhttp::field::etag], "\"v1\"");
  }
  auto head = conn.roundTrip(bhttp::verb::head, "/f");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "10");
  EXPECT_EQ(conn.roundTrip(bhttp::verb::get, "/f").body(), content);  // HEAD left the stream in step
}

TEST(HttpServer, StreamsChunksAndCutsMidBody) {
  auto server = startServer();
  ASSERT_TRUE(server);
  server->handle("/events", [](const HttpServerRequest&, HttpResponseWriter& w) {
    // No Content-Length, so the body is chunked; the handler also leaves out end() to cover the
    // implied one.
    w.begin(200, {{"Content-Type", "text/event-stream"}});
    w.write("data: one\n\n");
    w.pause(20ms);
    w.write("data: two\n\n");
  });
  server->handle("/short", [](const HttpServerRequest& req, HttpResponseWriter& w) {
    ServeContentOptions options;
    // The head declares 1000 bytes, but the connection is cut after 100.
    options.stopAfter = 100;
    serveContent(req, w, std::string(1000, 'x'), options);
  });
  Conn conn(server->port());
  auto events = conn.roundTrip(bhttp::verb::get, "/events");
  EXPECT_TRUE(events.chunked());
  EXPECT_EQ(events.body(), "data: one\n\ndata: two\n\n");

  boost::system::error_code ec;
  // Comes last on this connection, which the cut makes useless for further requests.
  auto cut = conn.roundTrip(bhttp::verb::get, "/short", {}, "", &ec);
  EXPECT_EQ(ec, bhttp::error::partial_message);
}

TEST(HttpServer, PauseEndsWhenClientLeavesOrServerStops) {
  auto server = startServer();
  ASSERT_TRUE(server);
  // One promise for each way a pause can end: the client leaving, then the server stopping.
  std::promise<bool> first, second;
  // Atomic because the two handler calls run on different connection threads. It tells them apart
  // by order.
  std::atomic<int> calls{0};
  server->handle("/hang", [&](const HttpServerRequest&, HttpResponseWriter& w) {
    w.begin(200, {{"Content-Length", "10"}});
    // Far longer than the 30 s the test waits, so the results can only arrive in time if something
    // wakes the pause.
    bool completed = w.pause(120s);
    (calls++ == 0 ? first : second).set_value(completed);
  });
  const std::string request = "GET /hang HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  {
    Conn leaving(server->port());
    leaving.send(request);
    // Makes sure the server has read the request before the client hangs up.
    ASSERT_TRUE(server->waitForRequests(1, 30s));
  }  // the client closes its side
  auto firstResult = first.get_future();
  ASSERT_EQ(firstResult.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(firstResult.get());

  Conn staying(server->port());
  staying.send(request);
  ASSERT_TRUE(server->waitForRequests(2, 30s));
  auto secondResult = second.get_future();
  // The destructor joins the connection threads, so the handler has returned by the time reset()
  // does. That is why the check below can use a wait of zero.
  server.reset();  // must wake the paused handler rather than wait two minutes
  ASSERT_EQ(secondResult.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(secondResult.get());
}

TEST(HttpServer, ServesTlsWithLocalCertificate) {
  std::string dir = (std::filesystem::temp_directory_path() / "tovrel-srv-XXXXXX").string();
  // mkdtemp() replaces the X characters in place, so dir holds the real name afterwards.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  auto ca = LocalCA::create(dir);
  ASSERT_TRUE(ca) << ca.error().text();
  auto leaf = ca->issueLocalhost();
  ASSERT_TRUE(leaf) << leaf.error().text();
  HttpServerOptions options;
  options.tls = *leaf;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->url(), "https://127.0.0.1:" + std::to_string(server->port()));
  server->handle("/x", [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, "secure"); });

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The client accepts the test's own CA as root, so a successful handshake shows that the server
  // presented the leaf issued by it.
  ctx.add_certificate_authority(asio::buffer(ca->caPem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  stream.handshake(asio::ssl::stream_base::client);
  bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/x", 11);
  req.set(bhttp::field::host, "localhost");
  bhttp::write(stream, req);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buffer, res);
  EXPECT_EQ(res.body(), "secure");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tovrel::testing
