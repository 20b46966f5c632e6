#include "agent/internal/base/http_loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::base {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::HttpServerRequest;

constexpr auto kWait = 20s;

// A request on the loop with what its callbacks saw.
struct Call {
  HttpRequest request;
  long status = 0;
  std::string body;
  std::optional<Result<HttpResponse>> outcome;
};

// Drives the loop until pred holds (false after kWait).
template <class Pred>
bool runUntil(HttpLoop& loop, Pred pred) {
  const auto until = Clock::now() + kWait;
  while (!pred()) {
    if (Clock::now() > until) return false;
    (void)loop.wait({}, 50ms);
    loop.perform();
  }
  return true;
}

Result<HttpLoop::Id> start(HttpLoop& loop, Call& call, HttpClientOptions options = {},
                           std::function<bool()> mayTake = {}) {
  call.request.onResponse = [&call](long status, const HttpHeaders&) -> Status {
    call.status = status;
    return {};
  };
  call.request.onBody = [&call](std::string_view piece) -> Status {
    call.body.append(piece);
    return {};
  };
  return loop.start(options, call.request, std::move(mayTake),
                    [&call](Result<HttpResponse> r) { call.outcome = std::move(r); });
}

TEST(HttpLoop, ServesTransfersSideBySideWithoutFollowingRedirects) {
  auto server = HttpServer::create().value();
  server->handle("/echo", [](const HttpServerRequest& req, HttpResponseWriter& w) {
    w.respond(201, req.method + ":" + req.body);
  });
  server->handle("/moved", [](const HttpServerRequest&, HttpResponseWriter& w) { w.redirect(302, "/echo"); });
  HttpLoop loop;
  Call post, moved;
  post.request.method = "POST";
  post.request.url = server->url() + "/echo";
  post.request.body = "payload";
  moved.request.url = server->url() + "/moved";
  ASSERT_TRUE(start(loop, post));
  ASSERT_TRUE(start(loop, moved));
  EXPECT_EQ(loop.size(), 2u);
  ASSERT_TRUE(runUntil(loop, [&] { return post.outcome && moved.outcome; }));
  ASSERT_TRUE(*post.outcome) << post.outcome->error().text();
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, "POST:payload");
  ASSERT_TRUE(*moved.outcome);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(loop.size(), 0u);
}

TEST(HttpLoop, LoopbackOnlyRefusesOtherPeersAndFailuresCarryTheRequest) {
  HttpClientOptions loopbackOnly;
  loopbackOnly.loopbackOnly = true;
  HttpLoop loop;
  Call away;
  away.request.url = "http://10.255.255.1:9/x";
  auto refused = start(loop, away, loopbackOnly);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Get \"http://10.255.255.1:9/x\": backend hostname did not resolve to loopback");

  const uint16_t deadPort = HttpServer::create().value()->port();
  Call dead;
  dead.request.url = "http://127.0.0.1:" + std::to_string(deadPort) + "/x";
  ASSERT_TRUE(start(loop, dead, loopbackOnly));
  ASSERT_TRUE(runUntil(loop, [&] { return dead.outcome.has_value(); }));
  ASSERT_FALSE(*dead.outcome);
  EXPECT_TRUE(dead.outcome->error().text().starts_with("Get \"" + dead.request.url + "\": "))
      << dead.outcome->error().text();
}

TEST(HttpLoop, APausedTransferWaitsAndAnAbortedOneClosesItsConnection) {
  auto server = HttpServer::create().value();
  const std::string big(300000, 'b');
  server->handle("/big", [&](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, big); });
  server->handle("/hang", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.begin(200);
    w.write("first");
    w.pause(60s);
  });
  HttpLoop loop;
  bool open = false;
  Call paused;
  paused.request.url = server->url() + "/big";
  auto id = start(loop, paused, {}, [&] { return open; });
  ASSERT_TRUE(id);
  ASSERT_TRUE(runUntil(loop, [&] { return paused.status == 200; }));
  for (int i = 0; i < 10; ++i) {
    (void)loop.wait({}, 10ms);
    loop.perform();
  }
  EXPECT_TRUE(paused.body.empty()) << "nothing is taken while mayTake says no";
  open = true;
  loop.resume(*id);
  ASSERT_TRUE(runUntil(loop, [&] { return paused.outcome.has_value(); }));
  EXPECT_EQ(paused.body, big);

  Call hung;
  hung.request.url = server->url() + "/hang";
  auto hungID = start(loop, hung);
  ASSERT_TRUE(hungID);
  ASSERT_TRUE(runUntil(loop, [&] { return hung.body == "first"; }));
  const size_t before = server->openConnections();
  loop.abort(*hungID);
  EXPECT_EQ(loop.size(), 0u);
  const auto until = Clock::now() + kWait;
  while (server->openConnections() >= before && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_LT(server->openConnections(), before) << "the aborted transfer's connection was closed";
  EXPECT_FALSE(hung.outcome) << "done is not called after abort";
}

}  // namespace
}  // namespace tovrel::base
