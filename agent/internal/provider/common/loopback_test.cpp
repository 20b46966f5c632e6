/*
 * Exercises URL validation, model-list parsing and random secrets with plain values, and the
 * health check over real sockets. A health test starts a scripted server on a free loopback port,
 * puts that port into the backend URL, then compares the returned error text and the requests the
 * server recorded. The server's thread and the test thread run side by side: the request list is
 * shared under a mutex and the stop flag is atomic. Many error texts are compared whole, so
 * rewording a message breaks these tests.
 */
#include "agent/internal/provider/common/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "agent/internal/base/text.h"

namespace tovrel::provider {
namespace {

// A one-thread HTTP/1.1 server on 127.0.0.1 that answers each path with a fixed reply and
// records the requests it saw ("GET /path" and the Authorization header).
class ScriptedServer {
 public:
  // The cases fill this by position, as in {500, "boom", ""}, so the order of the fields matters.
  struct Reply {
    int status = 200;
    std::string body;
    std::string extraHeaders;  // "Name: value\r\n" lines
  };

  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client that connects before the thread
  // first polls waits in the backlog.
  explicit ScriptedServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing the listener, so the thread cannot poll or accept on a closed descriptor.
  // A connection being handled is finished first.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  // Returns a copy, so a caller can walk it while the thread still runs. A request is recorded
  // before its reply is sent, so a client that has its answer finds its entry here.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd fd = {listener_, POLLIN, 0};
      // The 50 ms limit bounds how long an idle server takes to notice stop_; a timeout simply
      // goes round to that check again.
      if (::poll(&fd, 1, 50) <= 0) continue;
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  void handle(int conn) {
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the headers, which may take several reads; a request
    // body is not waited for. A client silent for 5 seconds is dropped without a reply, so it
    // cannot hold up the destructor's join for good.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd fd = {conn, POLLIN, 0};
      if (::poll(&fd, 1, 5000) <= 0) return;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    // "GET /health HTTP/1.1" gives "/health", the key looked up in replies_.
    const std::string path = base::split(requestLine, " ").at(1);
    std::string auth;
    for (const std::string& line : base::split(head, "\r\n")) {
      // The lower-cased copy serves only to match the header name in whatever case it was sent.
      // The value is cut from the original line, so the key keeps its case; 15 is the length of
      // "authorization: ".
      if (base::hasPrefix(base::toLowerASCII(line), "authorization: ")) auth = line.substr(15);
    }
    {
      std::lock_guard lock(mu_);
      // Cutting at the last space drops the HTTP version: "GET /health HTTP/1.1" is stored as "GET
      // /health", with " [Bearer secret-key]" added when a key was sent. Without the header no
      // bracket appears, which a test below relies on.
      seen_.push_back(requestLine.substr(0, requestLine.rfind(' ')) +
                      (auth.empty() ? "" : " [" + auth + "]"));
    }
    Reply reply;
    if (auto it = replies_.find(path); it != replies_.end()) {
      reply = it->second;
    } else {
      // A path missing from the map gets a 404, so a test can leave out an endpoint whose answer
      // should be a failure.
      reply.status = 404;
      reply.body = "not found";
    }
    // Each line of extraHeaders must carry its own line end, because the "\r\n" after it closes
    // the header block. "Connection: close" matches serve, which closes after one reply.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n" + reply.extraHeaders + "\r\n" + reply.body;
    // One send may take only part of a large reply, so off tracks what has gone out. MSG_NOSIGNAL
    // makes a client that hung up early an error return here instead of a SIGPIPE that would end
    // the test process.
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::send(conn, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Not changed after construction, so the server thread reads it without the lock.
  std::map<std::string, Reply> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Started in the constructor's body rather than its initialiser list, so mu_ and seen_, declared
  // later, exist before serve can use them.
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;  // guarded by mu_
};

const std::string kModelList = R"({"object":"list","data":[{"id":"qwen","owned_by":"me"},{"id":"llama"}]})";

TEST(ValidateLoopbackBackendURLTest, AcceptsLoopbackAndNormalisesTheHost) {
  const struct {
    const char* url;
    const char* host;
    const char* path;
  } cases[] = {
      {"http://LOCALHOST.:8080/v1/", "localhost:8080", "/v1/"},
      {"  http://127.0.0.1:8080/v1\n", "127.0.0.1:8080", "/v1"},
      {"http://127.3.4.5:1/v1//", "127.3.4.5:1", "/v1//"},
      {"http://[::1]:8080/v1", "[::1]:8080", "/v1"},
      {"http://[::ffff:127.0.0.1]:9/v1", "[::ffff:127.0.0.1]:9", "/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = validateLoopbackBackendURL(c.url);
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(ValidateLoopbackBackendURLTest, RefusesWithTheFirstFailingRule) {
  const std::string credentials = "backend URL must not contain credentials, query, or fragment";
  const std::string host = "backend URL host must be localhost or a loopback IP";
  const struct {
    const char* url;
    std::string want;
  } cases[] = {
      {"https://127.0.0.1:8080/v1", "backend URL must use http"},
      {"ws://127.0.0.1:8080/v1", "backend URL must use http"},
      {"http://user@127.0.0.1:8080/v1", credentials},
      {"http://127.0.0.1:8080/v1?x=1", credentials},
      {"http://127.0.0.1:8080/v1?", credentials},
      {"http://127.0.0.1:8080/v1#top", credentials},
      {"http:///v1", credentials},
      {"http://127.0.0.1/v1", "backend URL must include an explicit port"},
      {"http://127.0.0.1:/v1", "backend URL must include an explicit port"},
      {"http://127.0.0.1:8080/v2", "backend URL path must be /v1"},
      {"http://127.0.0.1:8080", "backend URL path must be /v1"},
      {"http://127.0.0.1:8080/v1/models", "backend URL path must be /v1"},
      {"http://192.168.1.20:8080/v1", host},
      {"http://10.0.0.1:8080/v1", host},
      {"http://example.com:8080/v1", host},
      {"http://localhost..:8080/v1", host},
      {"http://[::2]:8080/v1", host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = validateLoopbackBackendURL(c.url);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), c.want);
  }
  // The unclosed bracket fails in parsing, before the rules above; only the prefix is compared, as
  // the rest is the parser's wording.
  auto unparsable = validateLoopbackBackendURL("http://[::1:8080/v1");
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(base::hasPrefix(unparsable.error().text(), "invalid backend URL: "))
      << unparsable.error().text();
}

TEST(ParseOpenAIModelListTest, ReturnsIdsInOrder) {
  auto ids = parseOpenAIModelList(kModelList);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"qwen", "llama"}));
  // An id of 180 characters is the longest accepted; the refusals below try 181.
  auto longest =
      parseOpenAIModelList(R"({"object":"list","data":[{"id":")" + std::string(180, 'm') + R"("}]})");
  EXPECT_TRUE(longest) << longest.error().text();
}

// A field of the wrong type counts as invalid JSON, while "null" or absent data fails the list
// rule. An entry without an id is reported like one with an empty id.
TEST(ParseOpenAIModelListTest, Refusals) {
  const std::string json = "models response is not valid JSON";
  const std::string list = "models response must be an OpenAI list with data";
  const std::string invalid = "models response contains an invalid model id";
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"", json},
      {"{", json},
      {"[]", json},
      {R"({"object":"list","data":"x"})", json},
      {R"({"object":"list","data":[{"id":7}]})", json},
      {kModelList + "{}", json},
      {"null", list},
      {R"({"object":"list","data":[]})", list},
      {R"({"object":"list"})", list},
      {R"({"object":"models","data":[{"id":"a"}]})", list},
      {R"({"object":"list","data":[{"id":""}]})", invalid},
      {R"({"object":"list","data":[{"name":"a"}]})", invalid},
      {R"({"object":"list","data":[{"id":" qwen"}]})", invalid},
      {R"({"object":"list","data":[{"id":")" + std::string(181, 'm') + R"("}]})", invalid},
      {R"({"object":"list","data":[{"id":"a\tb"}]})", "models response contains a control character"},
      {R"({"object":"list","data":[{"id":"a\u0085b"}]})", "models response contains a control character"},
      {R"({"object":"list","data":[{"id":"a"},{"id":"b"},{"id":"a"}]})",
       "models response contains a duplicate model id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    auto ids = parseOpenAIModelList(c.body);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().text(), c.want);
  }
}

// The base URL ends in a slash, yet the requests must be exactly /health, outside /v1, and
// /v1/models without a doubled slash. Both carry the key.
TEST(CheckBackendHealthTest, PassesOnAModelListWhateverTheHealthEndpointSays) {
  ScriptedServer server({{"/v1/models", {200, kModelList, ""}}});  // /health answers 404
  const std::string base = "http://localhost:" + std::to_string(server.port()) + "/v1/";
  auto status = CheckBackendHealth(base::Context::background(), base, "secret-key");
  EXPECT_TRUE(status) << status.error().text();
  EXPECT_EQ(server.seen(), (std::vector<std::string>{"GET /health [Bearer secret-key]",
                                                     "GET /v1/models [Bearer secret-key]"}));
}

TEST(CheckBackendHealthTest, CollectsTheProblemsOfBothRequests) {
  // Valid JSON of a little over 1,100,000 bytes, above the 1,048,576 of 1 MiB. The cut falls
  // inside the "pad" string, so the parser sees an unfinished document although the model list
  // came first.
  const std::string huge =
      R"({"object":"list","data":[{"id":"a"}],"pad":")" + std::string(1100000, 'x') + "\"}";
  const struct {
    const char* name;
    std::map<std::string, ScriptedServer::Reply> replies;
    std::string want;  // with P for the port
  } cases[] = {
      {"models refused",
       {{"/health", {200, "ok", ""}}, {"/v1/models", {500, "boom", ""}}},
       "backend health checks failed: http://127.0.0.1:P/v1/models returned HTTP 500"},
      {"both fail",
       {{"/health", {503, "loading", ""}}, {"/v1/models", {200, "not json", ""}}},
       "backend health checks failed: http://127.0.0.1:P/health returned HTTP 503; "
       "http://127.0.0.1:P/v1/models: models response is not valid JSON"},
      {"redirect is not followed",
       {{"/health", {200, "", ""}}, {"/v1/models", {302, "", "Location: /v1/elsewhere\r\n"}}},
       "backend health checks failed: http://127.0.0.1:P/v1/models returned HTTP 302"},
      {"body read only up to 1 MiB",
       {{"/health", {200, "", ""}}, {"/v1/models", {200, huge, ""}}},
       "backend health checks failed: http://127.0.0.1:P/v1/models: models response is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.replies);
    const std::string port = std::to_string(server.port());
    auto status = CheckBackendHealth(base::Context::background(), "http://127.0.0.1:" + port + "/v1", "");
    ASSERT_FALSE(status);
    std::string want = c.want;
    // Swaps only the P between ":" and "/" for the port, so ":P/health" becomes ":40123/health"
    // for port 40123. Each pass removes one match, so the loop ends.
    for (size_t at; (at = want.find(":P/")) != std::string::npos;) want.replace(at + 1, 1, port);
    EXPECT_EQ(status.error().text(), want);
    // With an empty key no Authorization header may be sent, so no recorded request has a bracket.
    for (const std::string& request : server.seen())
      EXPECT_EQ(request.find('['), std::string::npos) << request;
  }
}

TEST(CheckBackendHealthTest, RequestFailuresAndBadURLs) {
  // A port with nothing listening: both requests fail before an answer.
  int port;
  {
    // Serves only to obtain a port number; leaving the block closes the listener.
    ScriptedServer closed({});
    port = closed.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto status = CheckBackendHealth(base::Context::background(), base, "");
  ASSERT_FALSE(status);
  const std::string text = status.error().text();
  EXPECT_TRUE(base::hasPrefix(
      text, "backend health checks failed: http://127.0.0.1:" + std::to_string(port) + "/health: "))
      << text;
  EXPECT_NE(text.find("; http://127.0.0.1:" + std::to_string(port) + "/v1/models: "), std::string::npos)
      << text;

  // A refused URL returns the validation text alone, without the "backend health checks failed"
  // prefix.
  auto refused = CheckBackendHealth(base::Context::background(), "http://192.168.0.10:8080/v1", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "backend URL host must be localhost or a loopback IP");
}

// The request does not pass through validateLoopbackBackendURL, so the refusal must come from the
// client itself.
TEST(LoopbackHTTPClientTest, RefusesAPeerOffLoopback) {
  auto client = loopbackHTTPClient(std::chrono::seconds(5));
  base::HttpRequest request;
  request.url = "http://192.0.2.1:9/v1/models";  // a documentation address; never dialled
  auto response = client->perform(base::Context::background(), request);
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().text().find("backend hostname did not resolve to loopback"), std::string::npos)
      << response.error().text();
}

TEST(RandomSecretTest, LowerHexOfTheRequestedLength) {
  auto a = randomSecret(32);
  auto b = randomSecret(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tovrel::provider
