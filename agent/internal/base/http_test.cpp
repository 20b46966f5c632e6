#include "agent/internal/base/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "agent/internal/testing/servers/http_server.h"
#include "agent/internal/testing/servers/local_ca.h"

namespace tovrel::base {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponseWriter;
using testing::HttpServer;
using testing::HttpServerRequest;

std::unique_ptr<HttpServer> startServer(testing::HttpServerOptions options = {}) {
  auto server = HttpServer::create(std::move(options));
  EXPECT_TRUE(server) << server.error().text();
  return server ? std::move(*server) : nullptr;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = startServer();
    ASSERT_TRUE(server_);
  }
  Result<HttpResponse> perform(const HttpRequest& r, HttpClientOptions o = {}) {
    return HttpClient::create(std::move(o))->perform(Context::background(), r);
  }
  std::string url(std::string_view path) const { return server_->url() + std::string(path); }

  std::unique_ptr<HttpServer> server_;
};

TEST(HttpHelpers, AddressLiteralsAndHeaders) {
  struct Case {
    const char* text;
    bool literal;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},       {"127.255.3.9", true, true},       {"::1", true, true},
      {"0:0:0:0:0:0:0:1", true, true}, {"::ffff:127.0.0.1", true, true},  {"::ffff:10.0.0.1", true, false},
      {"10.255.255.1", true, false},   {"0.0.0.0", true, false},          {"::", true, false},
      {"localhost", false, false},     {"[::1]", false, false},           {"", false, false},
      {"127.1", false, false},         {"127.000.000.001", false, false}, {"::1%lo", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isIPLiteral(c.text), c.literal);
    EXPECT_EQ(isLoopbackIP(c.text), c.loopback);
  }
  HttpHeaders h = {{"Content-Type", "a"}, {"content-type", "b"}, {"X-Empty", ""}};
  EXPECT_EQ(headerValue(h, "CONTENT-TYPE"), "a");
  EXPECT_EQ(headerValue(h, "x-empty"), "");
  EXPECT_EQ(headerValue(h, "Missing"), "");
}

TEST_F(HttpClientTest, RequestsAndAnswersRoundTrip) {
  server_->handle("/echo", [](const HttpServerRequest& req, HttpResponseWriter& w) {
    w.respond(req.method == "POST" ? 201 : 404, req.method + ":" + req.body, {{"X-Reply", "yes"}});
  });
  auto client = HttpClient::create();
  HttpRequest post = get(url("/echo?q=1"));
  post.method = "POST";
  post.body = "payload";
  post.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
  auto r = client->perform(Context::background(), post);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST:payload");
  EXPECT_EQ(r->header("x-reply"), "yes");
  EXPECT_EQ(r->effectiveUrl, url("/echo?q=1"));

  auto notFound = client->perform(Context::background(), get(url("/echo")));
  ASSERT_TRUE(notFound) << notFound.error().text();  // an HTTP status is no transfer error
  EXPECT_EQ(notFound->status, 404);

  HttpRequest head = get(url("/echo"));
  head.method = "HEAD";
  auto headAnswer = client->perform(Context::background(), head);
  ASSERT_TRUE(headAnswer) << headAnswer.error().text();
  EXPECT_EQ(headAnswer->body, "");
  EXPECT_EQ(headAnswer->header("Content-Length"), "5");

  HttpRequest put = get(url("/echo"));
  put.method = "PUT";
  ASSERT_TRUE(client->perform(Context::background(), put));

  auto log = server_->requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].target, "/echo?q=1");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer k");
  EXPECT_TRUE(std::any_of(log[0].headers.begin(), log[0].headers.end(),
                          [](const auto& h) { return h.first == "X-Empty" && h.second.empty(); }));
  // Nothing the caller did not ask for.
  EXPECT_EQ(log[0].header("Content-Type"), "");
  EXPECT_EQ(log[0].header("Expect"), "");
  EXPECT_EQ(log[3].method, "PUT");
  EXPECT_EQ(log[3].header("Content-Length"), "0");
  // One connection served them all.
  EXPECT_EQ(server_->connectionCount(), 1u);
}

TEST_F(HttpClientTest, KeepAliveOffOpensAConnectionPerRequest) {
  server_->handle("/x", [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, "x"); });
  HttpClientOptions options;
  options.keepAlive = false;
  auto client = HttpClient::create(options);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->perform(Context::background(), get(url("/x"))));
  EXPECT_EQ(server_->connectionCount(), 3u);
}

// A response that opens with a folded line, after a response with headers on the same client
// (and on a redirect hop): with libcurl 7.88 a reused easy handle unfolds it into the previous
// response's freed header. Whatever the library makes of the line, each request completes and
// the client stays usable.
TEST_F(HttpClientTest, AFoldedFirstHeaderAfterAnEarlierResponse) {
  server_->handle("/plain", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.respond(200, "plain", {{"X-First", "1"}});
  });
  server_->handle("/folded", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.respond(200, "ok", {{"\tX", "y"}});  // "HTTP/1.1 200 OK\r\n\tX: y\r\nContent-Length: 2\r\n\r\nok"
  });
  server_->handle("/hop",
                  [](const HttpServerRequest&, HttpResponseWriter& w) { w.redirect(302, "/folded"); });
  auto client = HttpClient::create();
  ASSERT_TRUE(client->perform(Context::background(), get(url("/plain"))));
  (void)client->perform(Context::background(), get(url("/folded")));
  HttpRequest hop = get(url("/hop"));
  hop.redirectRule = [](const Url&) -> Status { return {}; };
  (void)client->perform(Context::background(), hop);
  auto after = client->perform(Context::background(), get(url("/plain")));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->body, "plain");
  EXPECT_EQ(server_->requestCount(), 5u);
}

TEST_F(HttpClientTest, ConcurrentRequestsShareOneClient) {
  server_->handle("/slow", [](const HttpServerRequest& req, HttpResponseWriter& w) {
    w.pause(20ms);
    w.respond(200, req.query);
  });
  auto client = HttpClient::create();
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i] {
      auto r = client->perform(Context::background(), get(url("/slow?" + std::to_string(i))));
      return r ? r->body : r.error().text();
    }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i].get(), std::to_string(i));
}

TEST_F(HttpClientTest, StreamsBodyInPiecesNoLargerThanTheBuffer) {
  std::string content(100000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  server_->handle("/big", [&](const HttpServerRequest& req, HttpResponseWriter& w) {
    testing::ServeContentOptions options;
    options.pieceSize = 7000;
    testing::serveContent(req, w, content, options);
  });
  for (size_t bufferSize : {size_t{100}, size_t{4096}}) {
    SCOPED_TRACE(bufferSize);
    std::string got;
    int responses = 0;
    size_t largest = 0;
    HttpRequest r = get(url("/big"));
    r.bufferSize = bufferSize;
    r.onResponse = [&](long status, const HttpHeaders& headers) -> Status {
      ++responses;
      EXPECT_EQ(status, 200);
      EXPECT_EQ(headerValue(headers, "Content-Length"), "100000");
      EXPECT_TRUE(got.empty());
      return {};
    };
    r.onBody = [&](std::string_view piece) -> Status {
      EXPECT_EQ(responses, 1);
      largest = std::max(largest, piece.size());
      got.append(piece);
      return {};
    };
    auto res = perform(r);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(responses, 1);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(got, content);
    EXPECT_LE(largest, bufferSize);
  }
}

TEST_F(HttpClientTest, DeliversChunkedEventsAsTheyArrive) {
  std::promise<void> firstSeen;
  std::future<void> firstSeenFuture = firstSeen.get_future();
  std::atomic<bool> waitedInVain{false};
  server_->handle("/events", [&](const HttpServerRequest&, HttpResponseWriter& w) {
    w.begin(200, {{"Content-Type", "text/event-stream"}});
    w.write("data: one\n\n");
    // The second event goes out only once the client has handed the first to its caller.
    if (firstSeenFuture.wait_for(30s) != std::future_status::ready) waitedInVain = true;
    w.write("data: two\n\n");
  });
  std::vector<std::string> pieces;
  HttpRequest r = get(url("/events"));
  r.onBody = [&](std::string_view piece) -> Status {
    pieces.emplace_back(piece);
    if (pieces.size() == 1) firstSeen.set_value();
    return {};
  };
  auto res = perform(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_FALSE(waitedInVain);
  EXPECT_EQ(pieces, (std::vector<std::string>{"data: one\n\n", "data: two\n\n"}));
}

TEST_F(HttpClientTest, BodyLimitAndCallbackErrors) {
  server_->handle("/ten",
                  [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, "0123456789"); });
  HttpRequest r = get(url("/ten"));
  r.maxBodyBytes = 10;
  auto exact = perform(r);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->body, "0123456789");

  r.maxBodyBytes = 9;
  auto over = perform(r);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "response body exceeds 9 bytes");

  HttpRequest refuseHeaders = get(url("/ten"));
  refuseHeaders.onResponse = [](long, const HttpHeaders&) -> Status { return fail("unexpected answer"); };
  auto a = perform(refuseHeaders);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "unexpected answer");

  HttpRequest refuseBody = get(url("/ten"));
  refuseBody.onBody = [](std::string_view) -> Status { return fail("disk full"); };
  auto b = perform(refuseBody);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "disk full");
}

TEST_F(HttpClientTest, ContextEndStopsAWaitingTransfer) {
  server_->handle("/hang", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.begin(200, {{"Content-Length", "100"}});
    w.write("partial");
    w.pause(120s);
  });
  auto client = HttpClient::create();
  {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([&, cancel = cancel] {
      server_->waitForRequests(1, 30s);
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto r = client->perform(ctx, get(url("/hang")));
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isCanceled());
    EXPECT_EQ(r.error().text(), "Get \"" + url("/hang") + "\": context canceled");
  }
  {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
    auto r = client->perform(ctx, get(url("/hang")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isDeadlineExceeded()) << r.error().text();
  }
  {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto r = client->perform(ctx, get(url("/hang")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isCanceled());
    EXPECT_EQ(server_->requestCount(), 2u);  // an ended context sends nothing
  }
}

TEST_F(HttpClientTest, StallTimeoutEndsAQuietTransferButNotASlowOne) {
  server_->handle("/stall", [](const HttpServerRequest& req, HttpResponseWriter& w) {
    testing::ServeContentOptions options;
    options.stopAfter = 10;
    options.stallFor = 120s;
    testing::serveContent(req, w, std::string(100, 's'), options);
  });
  server_->handle("/trickle", [](const HttpServerRequest& req, HttpResponseWriter& w) {
    testing::ServeContentOptions options;
    options.pieceSize = 1;
    options.pauseBetweenPieces = 20ms;
    testing::serveContent(req, w, "trickle", options);
  });
  HttpRequest stall = get(url("/stall"));
  stall.stallTimeout = 300ms;
  auto r = perform(stall);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Get \"" + url("/stall") + "\": connection stalled: no data for 300ms");
  EXPECT_FALSE(r.error().isContextEnd());

  HttpRequest trickle = get(url("/trickle"));
  trickle.stallTimeout = 5s;
  auto t = perform(trickle);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->body, "trickle");
}

TEST_F(HttpClientTest, TransferErrorsNameTheRequestLikeGo) {
  server_->handle("/cut", [](const HttpServerRequest& req, HttpResponseWriter& w) {
    testing::ServeContentOptions options;
    options.stopAfter = 10;
    testing::serveContent(req, w, std::string(100, 'c'), options);
  });
  server_->handle("/slow", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.pause(120s);
    w.respond(200, "late");
  });
  struct Case {
    std::string method;
    std::string url;
    std::string prefix;
    std::chrono::milliseconds timeout{0};
  };
  const Case cases[] = {
      {"GET", "http://127.0.0.1:1/x", "Get \"http://127.0.0.1:1/x\": "},
      {"DELETE", "http://127.0.0.1:1/x", "Delete \"http://127.0.0.1:1/x\": "},
      {"POST", "http://user:secret@127.0.0.1:1/x", "Post \"http://user:***@127.0.0.1:1/x\": "},
      {"GET", url("/cut"), "Get \"" + url("/cut") + "\": "},
      {"GET", url("/slow"), "Get \"" + url("/slow") + "\": ", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest r = get(c.url);
    r.method = c.method;
    HttpClientOptions options;
    options.timeout = c.timeout;
    auto res = perform(r, options);
    ASSERT_FALSE(res);
    const std::string& text = res.error().text();
    EXPECT_EQ(text.substr(0, c.prefix.size()), c.prefix) << text;
    EXPECT_GT(text.size(), c.prefix.size());
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_FALSE(res.error().isContextEnd());
  }
}

// A status no HTTP answer has (three digits outside 100-599, or more digits, which curl reads
// from "HTTP/2001200" as 1200) fails the request as a transfer, before onResponse: a caller that
// passes statuses on never meets one. The edges of the range are answers.
TEST_F(HttpClientTest, AStatusOutside100To599IsAFailedTransfer) {
  struct Case {
    const char* name;
    std::string answer;
    long status;  // 0: refused
    std::string error;
  };
  const Case cases[] = {
      {"600", "HTTP/1.1 600 High\r\nContent-Length: 2\r\n\r\nok", 0, "invalid HTTP status code 600"},
      {"999", "HTTP/1.1 999 Nine\r\nContent-Length: 2\r\n\r\nok", 0, "invalid HTTP status code 999"},
      {"1200", "HTTP/2001200 OK\r\nContent-Length: 2\r\n\r\nok", 0, "invalid HTTP status code 1200"},
      {"600, no body", "HTTP/1.1 600 High\r\nContent-Length: 0\r\n\r\n", 0, "invalid HTTP status code 600"},
      {"1200, no body", "HTTP/2001200 OK\r\nContent-Length: 0\r\n\r\n", 0, "invalid HTTP status code 1200"},
      {"599", "HTTP/1.1 599 Edge\r\nContent-Length: 2\r\n\r\nok", 599, ""},
      {"200 after 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy: the server may still be writing it when the client has given up and the test goes on.
    server_->handle("/answer", [answer = c.answer](const HttpServerRequest&, HttpResponseWriter& w) {
      w.respondRaw(answer);
    });
    const std::string prefix = "Get \"" + url("/answer") + "\": ";
    auto collected = perform(get(url("/answer")));
    int responses = 0;
    HttpRequest streamed = get(url("/answer"));
    streamed.onResponse = [&](long, const HttpHeaders&) -> Status {
      ++responses;
      return {};
    };
    streamed.onBody = [](std::string_view) -> Status { return {}; };
    auto streamedResult = perform(streamed);
    if (c.status == 0) {
      ASSERT_FALSE(collected);
      EXPECT_EQ(collected.error().text(), prefix + c.error);
      ASSERT_FALSE(streamedResult);
      EXPECT_EQ(streamedResult.error().text(), prefix + c.error);
      EXPECT_EQ(responses, 0);
    } else {
      ASSERT_TRUE(collected) << collected.error().text();
      EXPECT_EQ(collected->status, c.status);
      EXPECT_EQ(collected->body, "ok");
      ASSERT_TRUE(streamedResult) << streamedResult.error().text();
      EXPECT_EQ(responses, 1);
    }
  }
}

class RedirectTest : public HttpClientTest {
 protected:
  void SetUp() override {
    HttpClientTest::SetUp();
    server_->handle("/final", [](const HttpServerRequest& req, HttpResponseWriter& w) {
      w.respond(200, req.method + ":" + req.body + ":" + req.header("Authorization"));
    });
    server_->handle("/to/*", [](const HttpServerRequest& req, HttpResponseWriter& w) {
      // /to/<status>?<location>
      w.redirect(std::stoi(req.path.substr(4)), req.query);
    });
    server_->handle("/loop",
                    [](const HttpServerRequest&, HttpResponseWriter& w) { w.redirect(302, "/loop"); });
  }
  std::vector<std::string> seen_;
  HttpRequest follow(std::string target) {
    HttpRequest r = get(url(target));
    r.redirectRule = [this](const Url& next) -> Status {
      seen_.push_back(next.toString());
      return {};
    };
    return r;
  }
};

TEST_F(RedirectTest, WithoutARuleTheRedirectIsTheAnswer) {
  auto r = perform(get(url("/to/302?/final")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/final");
  EXPECT_EQ(server_->requestCount(), 1u);
}

TEST_F(RedirectTest, FollowsThroughTheRuleWithBrowserMethodRules) {
  struct Case {
    std::string method;
    int status;
    std::string expectBody;
  };
  const Case cases[] = {
      {"POST", 301, "GET::Bearer k"}, {"POST", 302, "GET::Bearer k"},      {"POST", 303, "GET::Bearer k"},
      {"PUT", 303, "GET::Bearer k"},  {"POST", 307, "POST:data:Bearer k"}, {"PUT", 308, "PUT:data:Bearer k"},
      {"GET", 301, "GET::Bearer k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    seen_.clear();
    // Two hops: an absolute one, then a relative one.
    std::string second = "/to/" + std::to_string(c.status) + "?/final";
    HttpRequest r = follow("/to/" + std::to_string(c.status) + "?" + url(second));
    r.method = c.method;
    r.body = "data";
    r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "text/plain"}};
    int responses = 0;
    r.onResponse = [&](long status, const HttpHeaders&) -> Status {
      ++responses;
      EXPECT_EQ(status, 200);
      return {};
    };
    auto res = perform(r);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.expectBody);
    EXPECT_EQ(res->effectiveUrl, url("/final"));
    EXPECT_EQ(responses, 1);
    EXPECT_EQ(seen_, (std::vector<std::string>{url(second), url("/final")}));
  }
}

TEST_F(RedirectTest, RefusedHopsAndTooManyHops) {
  HttpRequest r = follow("/to/302?/final");
  r.redirectRule = [](const Url& next) -> Status { return fail("redirect to " + next.path + " refused"); };
  auto refused = perform(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Get \"/final\": redirect to /final refused");
  EXPECT_EQ(server_->requestCount(), 1u);

  HttpRequest loop = follow("/loop");
  loop.maxRedirects = 3;
  auto three = perform(loop);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().text(), "Get \"/loop\": stopped after 3 redirects");
  EXPECT_EQ(server_->requestCount(), 1u + 4u);

  auto ten = perform(follow("/loop"));
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().text(), "Get \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(server_->requestCount(), 5u + 11u);
}

TEST_F(RedirectTest, CredentialsStayWithTheirHost) {
  // 127.0.0.1 and localhost are the same server but different hosts.
  std::string other = "http://localhost:" + std::to_string(server_->port()) + "/final";
  HttpRequest r = follow("/to/302?" + other);
  r.headers = {{"Authorization", "Bearer k"}, {"X-Keep", "1"}};
  auto res = perform(r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "GET::");
  EXPECT_EQ(server_->requests().back().header("X-Keep"), "1");
}

TEST_F(HttpClientTest, LoopbackOnlyRefusesOtherPeersBeforeConnecting) {
  server_->handle("/x", [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, "here"); });
  server_->handle("/away", [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.redirect(302, "http://10.255.255.1:9/x");
  });
  HttpClientOptions options;
  options.loopbackOnly = true;
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/x", true},
      {"http://localhost:" + port + "/x", true},
      {"http://2130706433:" + port + "/x", true},  // a name that resolves to 127.0.0.1
      {"http://10.255.255.1:" + port + "/x", false},
      {"http://0.0.0.0:" + port + "/x", false},
      {"http://[::ffff:10.0.0.1]:" + port + "/x", false},
      {"http://167772161:" + port + "/x", false},  // a name that resolves to 10.0.0.1
  };
  auto client = HttpClient::create(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client->perform(Context::background(), get(c.url));
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, "here");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "Get \"" + c.url + "\": backend hostname did not resolve to loopback");
    }
  }
  // Every hop passes the same check.
  HttpRequest away = get(url("/away"));
  away.redirectRule = [](const Url&) -> Status { return {}; };
  auto r = client->perform(Context::background(), away);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Get \"http://10.255.255.1:9/x\": backend hostname did not resolve to loopback");
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (std::filesystem::temp_directory_path() / "tovrel-http-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    auto ca = testing::LocalCA::create(dir_);
    ASSERT_TRUE(ca) << ca.error().text();
    ca_.emplace(std::move(*ca));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A server with this identity answering "/x".
  std::unique_ptr<HttpServer> serve(const testing::TlsIdentity& id) {
    testing::HttpServerOptions options;
    options.tls = id;
    auto server = startServer(options);
    if (server)
      server->handle("/x", [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, "tls"); });
    return server;
  }

  std::string dir_;
  std::optional<testing::LocalCA> ca_;
};

TEST_F(TlsTest, VerifiesPeerAndHostName) {
  auto good = ca_->issueLocalhost();
  auto wrong = ca_->issue({"wrong.example"}, "wrong");
  ASSERT_TRUE(good && wrong);
  std::string otherDir = dir_ + "/other";
  std::filesystem::create_directory(otherDir);
  auto otherCa = testing::LocalCA::create(otherDir);
  ASSERT_TRUE(otherCa);
  auto foreign = otherCa->issueLocalhost();
  ASSERT_TRUE(foreign);

  HttpClientOptions trusting;
  trusting.caFile = ca_->caFile();
  struct Case {
    std::string name;
    const testing::TlsIdentity* id;
    HttpClientOptions options;
    bool accepted;
  };
  const Case cases[] = {
      {"local CA", &*good, trusting, true},
      {"wrong name", &*wrong, trusting, false},
      {"foreign CA", &*foreign, trusting, false},
      {"system store only", &*good, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve(*c.id);
    ASSERT_TRUE(server);
    auto r = HttpClient::create(c.options)->perform(Context::background(), get(server->url() + "/x"));
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->body, "tls");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text().rfind("Get \"" + server->url() + "/x\": ", 0), 0u) << r.error().text();
      EXPECT_EQ(server->requestCount(), 0u);
    }
  }
}

// The environment's proxy is used only by clients that ask for it, never for loopback peers.
TEST_F(HttpClientTest, EnvironmentProxyOnlyWhenAskedAndNeverForLoopback) {
  server_->handle("http://proxied.invalid/*",
                  [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, "via proxy"); });
  server_->handle("/direct",
                  [](const HttpServerRequest&, HttpResponseWriter& w) { w.respond(200, "direct"); });
  ::setenv("http_proxy", server_->url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  HttpClientOptions withProxy;
  withProxy.environmentProxy = true;
  auto proxied = HttpClient::create(withProxy);

  auto r = proxied->perform(Context::background(), get("http://proxied.invalid/file"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "via proxy");
  auto direct = proxied->perform(Context::background(), get(url("/direct")));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->body, "direct");
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "http://proxied.invalid/file");
  EXPECT_EQ(log[1].target, "/direct");

  // Without the option, and in loopback-only mode, the variable is not even looked at.
  HttpClientOptions loopback = withProxy;
  loopback.loopbackOnly = true;
  for (const auto& client : {HttpClient::create(), HttpClient::create(loopback)}) {
    EXPECT_FALSE(client->perform(Context::background(), get("http://proxied.invalid/file")));
  }
  EXPECT_EQ(server_->requestCount(), 2u);
  ::unsetenv("http_proxy");
}

}  // namespace
}  // namespace tovrel::base
