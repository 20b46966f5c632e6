/*
 * Drives HttpLoop against a local HTTP server and checks what the callbacks, the done function and
 * the server saw. Each test starts transfers through a helper that records into a Call, then turns
 * the loop on its own thread by alternating wait and perform until a condition holds. The server's
 * handlers are steered through atomics where an answer must be held back or cut at a chosen
 * moment. A Call is captured by reference, so it has to outlive its transfer.
 */
#include "agent/internal/base/http_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::base {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::HttpServerRequest;

// A bound for failing runs only; a test that passes goes on as soon as its condition holds.
constexpr auto kWait = 20s;

// A request on the loop with what its callbacks saw.
struct Call {
  HttpRequest request;
  // Stays 0 until onResponse runs, which lets a test see that it never did.
  long status = 0;
  std::string body;
  // Two levels: an empty optional means done was not called, while a set one that holds an error
  // means the transfer failed.
  std::optional<Result<HttpResponse>> outcome;
};

// Drives the loop until pred holds (false after kWait).
template <class Pred>
bool runUntil(HttpLoop& loop, Pred pred) {
  const auto until = Clock::now() + kWait;
  while (!pred()) {
    // The condition is tested before the first turn and again after each one. The wait below is
    // kept to 50 ms because some conditions look at the server, whose changes need not wake the
    // loop.
    if (Clock::now() > until) return false;
    (void)loop.wait({}, 50ms);
    loop.perform();
  }
  return true;
}

// Waits until the server has fewer open connections than before (false after kWait).
bool connectionsFallBelow(const HttpServer& server, size_t before) {
  // Does not turn the loop, so whatever the loop has yet to notice stays unnoticed when this
  // returns.
  const auto until = Clock::now() + kWait;
  while (server.openConnections() >= before && Clock::now() < until) std::this_thread::sleep_for(5ms);
  return server.openConnections() < before;
}

// Installs the recording callbacks and starts the request. Since onBody is set, the body gathers
// in call.body and not in the response. When the start itself fails, the error is returned and the
// outcome stays empty.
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
  // Following this redirect would end in the 201 of /echo, so a status of 302 below proves that it
  // was not followed.
  server->handle("/moved", [](const HttpServerRequest&, HttpResponseWriter& w) { w.redirect(302, "/echo"); });
  HttpLoop loop;
  Call post, moved;
  post.request.method = "POST";
  post.request.url = server->url() + "/echo";
  post.request.body = "payload";
  moved.request.url = server->url() + "/moved";
  // Both are started before the first perform, so they are in the loop together.
  ASSERT_TRUE(start(loop, post));
  ASSERT_TRUE(start(loop, moved));
  EXPECT_EQ(loop.size(), 2u);
  ASSERT_TRUE(runUntil(loop, [&] { return post.outcome && moved.outcome; }));
  ASSERT_TRUE(*post.outcome) << post.outcome->error().text();
  EXPECT_EQ(post.status, 201);
  EXPECT_EQ(post.body, "POST:payload");
  // A 3xx answer is a successful outcome, not an error.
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
  // A literal address can be judged without connecting, so the error comes from start and no
  // transfer is ever added.
  auto refused = start(loop, away, loopbackOnly);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Get \"http://10.255.255.1:9/x\": backend hostname did not resolve to loopback");

  // The temporary server is gone at the end of this statement, which leaves a port where nothing
  // should be listening.
  const uint16_t deadPort = HttpServer::create().value()->port();
  Call dead;
  dead.request.url = "http://127.0.0.1:" + std::to_string(deadPort) + "/x";
  // The address is loopback, so the start succeeds and the failed connection is reported through
  // done instead.
  ASSERT_TRUE(start(loop, dead, loopbackOnly));
  ASSERT_TRUE(runUntil(loop, [&] { return dead.outcome.has_value(); }));
  ASSERT_FALSE(*dead.outcome);
  EXPECT_TRUE(dead.outcome->error().text().starts_with("Get \"" + dead.request.url + "\": "))
      << dead.outcome->error().text();
}

// The loop's transfers refuse a status outside 100-599 as the blocking client does (the cases are
// in the client's tests): the call fails before onResponse.
TEST(HttpLoop, AStatusOutside100To599FailsBeforeOnResponse) {
  auto server = HttpServer::create().value();
  server->handle("/high", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.respondRaw("HTTP/2001200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: x\n\n");
  });
  HttpLoop loop;
  Call high;
  high.request.method = "POST";
  high.request.url = server->url() + "/high";
  // The start succeeds, as the status is known only once the answer arrives; the refusal comes
  // through done.
  ASSERT_TRUE(start(loop, high));
  ASSERT_TRUE(runUntil(loop, [&] { return high.outcome.has_value(); }));
  ASSERT_FALSE(*high.outcome);
  EXPECT_EQ(high.outcome->error().text(), "Post \"" + high.request.url + "\": invalid HTTP status code 1200");
  EXPECT_EQ(high.status, 0) << "onResponse was not called";
  // The answer did carry a body, but none of it may reach onBody.
  EXPECT_EQ(high.body, "");
}

TEST(HttpLoop, APausedTransferWaitsAndAnAbortedOneClosesItsConnection) {
  auto server = HttpServer::create().value();
  // Larger than the default buffer of 32768 bytes, so the body arrives in at least ten pieces and
  // the transfer must go on well past the kept one.
  const std::string big(300000, 'b');
  server->handle("/big", [&](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, big); });
  server->handle("/hang", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.begin(200);
    // One piece and then silence: the answer is still incomplete when the abort comes, so its
    // connection cannot be kept.
    w.write("first");
    w.pause(60s);
  });
  HttpLoop loop;
  bool open = false;
  Call paused;
  paused.request.url = server->url() + "/big";
  auto id = start(loop, paused, {}, [&] { return open; });
  ASSERT_TRUE(id);
  // The status arrives even though mayTake refuses, because only pieces of the body are held back.
  ASSERT_TRUE(runUntil(loop, [&] { return paused.status == 200; }));
  // Ten more turns give a wrongly delivered piece the chance to show up.
  for (int i = 0; i < 10; ++i) {
    (void)loop.wait({}, 10ms);
    loop.perform();
  }
  EXPECT_TRUE(paused.body.empty()) << "nothing is taken while mayTake says no";
  // Set before resume, which may deliver the kept piece from inside the call; with the flag still
  // false the transfer would pause again.
  open = true;
  loop.resume(*id);
  ASSERT_TRUE(runUntil(loop, [&] { return paused.outcome.has_value(); }));
  // Comparing the whole text shows that the kept piece was neither lost nor delivered twice.
  EXPECT_EQ(paused.body, big);

  Call hung;
  hung.request.url = server->url() + "/hang";
  auto hungID = start(loop, hung);
  ASSERT_TRUE(hungID);
  ASSERT_TRUE(runUntil(loop, [&] { return hung.body == "first"; }));
  // Compared with a count rather than with zero, because the connection of the first transfer may
  // still be kept open.
  const size_t before = server->openConnections();
  loop.abort(*hungID);
  EXPECT_EQ(loop.size(), 0u);
  EXPECT_TRUE(connectionsFallBelow(*server, before)) << "the aborted transfer's connection was closed";
  EXPECT_FALSE(hung.outcome) << "done is not called after abort";
}

// Consecutive transfers share the kept connection; a response that opens with a folded line
// after one with headers (with libcurl 7.88 a reused easy handle unfolds it into the previous
// response's freed header) completes, whatever the library makes of the line.
TEST(HttpLoop, KeepsConnectionsAndReadsAFoldedFirstHeaderAfterAnEarlierResponse) {
  auto server = HttpServer::create().value();
  server->handle("/plain", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.respond(200, "plain", {{"X-First", "1"}});
  });
  server->handle("/folded", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.respond(200, "ok", {{"\tX", "y"}});  // "HTTP/1.1 200 OK\r\n\tX: y\r\nContent-Length: 2\r\n\r\nok"
  });
  HttpLoop loop;
  // The order matters: the folded answer must follow one with headers on the same loop, and the
  // last request shows that the loop still works afterwards.
  const std::string paths[] = {"/plain", "/plain", "/folded", "/plain"};
  for (size_t i = 0; i < std::size(paths); ++i) {
    SCOPED_TRACE(paths[i]);
    Call call;
    call.request.url = server->url() + paths[i];
    ASSERT_TRUE(start(loop, call));
    ASSERT_TRUE(runUntil(loop, [&] { return call.outcome.has_value(); }));
    // For the folded answer it is enough that the transfer ends, with a response or an error.
    if (paths[i] == "/plain") {
      ASSERT_TRUE(*call.outcome) << call.outcome->error().text();
      EXPECT_EQ(call.body, "plain");
    }
    // Checked before the folded answer, after which the connection may not be reusable.
    if (i == 1) {
      EXPECT_EQ(server->connectionCount(), 1u) << "the second transfer reused the connection";
    }
  }
  // One request per path: none was sent twice.
  EXPECT_EQ(server->requestCount(), 4u);
}

// Turns of the loop (waits of up to 100 ms each) in about half a second: a handful while nothing
// happens, thousands when a wait keeps returning at once.
int turnsWhileIdle(HttpLoop& loop) {
  // With waits of 100 ms, 500 ms make about five turns; the callers' limit of 50 leaves room for a
  // few early returns.
  int turns = 0;
  const auto until = Clock::now() + 500ms;
  while (Clock::now() < until) {
    (void)loop.wait({}, 100ms);
    loop.perform();
    ++turns;
  }
  return turns;
}

TEST(HttpLoop, APausedTransferWhosePeerWentNeitherSpinsNorLosesItsEnd) {
  auto server = HttpServer::create().value();
  // Atomic because the handler reads it on a thread of the server while the test sets it.
  std::atomic<bool> cutNow = false;
  server->handle("/cut", [&](const HttpServerRequest&, HttpResponseWriter& w) {
    w.begin(200);
    w.write("piece");
    while (!cutNow && w.pause(5ms)) {
    }
    w.cut();
  });
  for (const bool resumeIt : {true, false}) {
    SCOPED_TRACE(resumeIt ? "resumed" : "aborted");
    HttpLoop loop;
    bool open = false;
    Call call;
    call.request.url = server->url() + "/cut";
    auto id = start(loop, call, {}, [&] { return open; });
    ASSERT_TRUE(id);
    // From here the status is known and the loop has refused the body, so the transfer is paused
    // or about to be when the server hangs up.
    ASSERT_TRUE(runUntil(loop, [&] { return call.status == 200 && server->openConnections() > 0; }));
    const size_t before = server->openConnections();
    cutNow = true;
    // The loop is not turned here, so it first meets the hang-up in the idle turns that follow.
    ASSERT_TRUE(connectionsFallBelow(*server, before)) << "the server has hung up";
    EXPECT_LT(turnsWhileIdle(loop), 50) << "the paused transfer's hang-up is not watched";
    EXPECT_TRUE(call.body.empty());
    // The end of the connection is not reported while the transfer is paused; it shows only after
    // the resume.
    EXPECT_FALSE(call.outcome);
    if (resumeIt) {
      open = true;
      loop.resume(*id);
      ASSERT_TRUE(runUntil(loop, [&] { return call.outcome.has_value(); }));
      EXPECT_EQ(call.body, "piece") << "the kept piece comes first";
      ASSERT_FALSE(*call.outcome) << "the cut answer fails";
      EXPECT_TRUE(call.outcome->error().text().starts_with("Get \"" + call.request.url + "\": "))
          << call.outcome->error().text();
    } else {
      loop.abort(*id);
      EXPECT_EQ(loop.size(), 0u);
      // The socket of the aborted transfer must be forgotten too, or the wait would keep returning
      // for it.
      EXPECT_LT(turnsWhileIdle(loop), 50);
      EXPECT_FALSE(call.outcome) << "done is not called after abort";
    }
    // Both rounds share the handler; left true, the flag would cut the second answer right after
    // its first piece.
    cutNow = false;
  }
}

TEST(HttpLoop, AWaitEndsOnEachOfItsCauses) {
  auto server = HttpServer::create().value();
  std::atomic<bool> answer = false;
  server->handle("/late", [&](const HttpServerRequest&, HttpResponseWriter& w) {
    // The headers go out at once and the body only when told, so the transfer can sit idle with
    // its status already known.
    w.begin(200);
    while (!answer && w.pause(5ms)) {
    }
    w.write("late");
  });
  // Each case's cause comes from another thread while the wait runs; then the case checks what
  // the wait left.
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    // Runs on the second thread and gets the write end of the owner's pipe, while check runs on
    // the test's thread after one perform.
    std::function<void(HttpLoop&, int ownerFd)> cause;
    std::function<void(HttpLoop&, Call&, const pollfd& owner)> check;
  };
  const Case cases[] = {
      {"a transfer's socket", kWait, [&](HttpLoop&, int) { answer = true; },
       [](HttpLoop& loop, Call& call, const pollfd& owner) {
         // A transfer's socket is the loop's own business and must not show up as readiness of the
         // owner's descriptor.
         EXPECT_EQ(owner.revents, 0);
         // The wait may also end on a timer of curl's before the answer comes.
         ASSERT_TRUE(runUntil(loop, [&] { return call.body == "late"; }));
       }},
      {"the owner's descriptor", kWait, [](HttpLoop&, int fd) { EXPECT_EQ(::write(fd, "x", 1), 1); },
       [](HttpLoop&, Call& call, const pollfd& owner) {
         // Exactly POLLIN: one byte was written and the write end is still open, so no other event
         // belongs here.
         EXPECT_EQ(owner.revents, POLLIN);
         EXPECT_TRUE(call.body.empty());
       }},
      {"a wakeup from another thread", kWait, [](HttpLoop& loop, int) { loop.wakeup(); },
       [](HttpLoop&, Call& call, const pollfd& owner) {
         EXPECT_EQ(owner.revents, 0);
         EXPECT_TRUE(call.body.empty());
       }},
      {"the timeout", 50ms, [](HttpLoop&, int) {},
       [](HttpLoop&, Call& call, const pollfd& owner) {
         EXPECT_EQ(owner.revents, 0);
         EXPECT_TRUE(call.body.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case leaves it true, which would let the next answer finish before its wait
    // begins.
    answer = false;
    int pipeFds[2];
    // A fresh pipe for each case: the byte that one case leaves unread would end the wait of the
    // next at once.
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd ownerRead(pipeFds[0]), ownerWrite(pipeFds[1]);
    HttpLoop loop;
    Call call;
    call.request.url = server->url() + "/late";
    ASSERT_TRUE(start(loop, call));
    ASSERT_TRUE(runUntil(loop, [&] { return call.status == 200; }));
    // Whatever curl's timers still had to do is done: a wait now lasts until its cause.
    for (int i = 0; i < 3; ++i) {
      (void)loop.wait({}, 0ms);
      loop.perform();
    }
    std::thread cause([&] {
      // Gives the wait time to begin. Should the cause still come first, the pipe or the wake-up
      // descriptor stays readable and the wait returns at once.
      std::this_thread::sleep_for(20ms);
      c.cause(loop, ownerWrite.get());
    });
    pollfd owner{ownerRead.get(), POLLIN, 0};
    const auto began = Clock::now();
    const Status waited = loop.wait(std::span(&owner, 1), c.timeout);
    const auto took = Clock::now() - began;
    // Joined before the assertion, which may leave the function; destroying a thread that is still
    // joinable ends the process.
    cause.join();
    ASSERT_TRUE(waited) << waited.error().text();
    // The first three cases wait up to 20 s, so ending below 10 s rules out the timeout as the
    // cause.
    EXPECT_LT(took, kWait / 2) << "the wait ended on its cause";
    // Delivers whatever the wait found ready, so that an unexpected piece of the body would show
    // in the check.
    loop.perform();
    c.check(loop, call, owner);
  }
}

}  // namespace
}  // namespace tovrel::base
