/*
 * These tests drive the endpoint probes against a local fake OpenAI server and compare the
 * capabilities, failure texts and recorded requests with what is expected. The fixture starts a
 * fresh server and client for each test; a test then scripts replies through a chat handler, and a
 * handler that returns no reply leaves the answer to the fake. Challenge strings taken from each
 * request let a scripted reply be right or slightly wrong. The stream reader and the tool call
 * check are also tested directly, without a request. Cancellation cases hold back the probe's
 * cancellation until the request has reached a known point, so their results do not hang on
 * machine speed.
 */
#include "agent/internal/provider/worker/connected_probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/testing/fake_openai_server.h"

namespace tovrel::provider {
namespace {

using testing::FakeChatRequest;
using testing::FakeOpenAIServer;
using testing::FakeReply;

// Success becomes the empty string, so one comparison covers both outcomes and a table can hold ""
// for a case that must pass.
std::string errorOf(const base::Status& st) { return st ? "" : st.error().text(); }

// Returns only the JSON of one chunk. Tests that feed the reader directly put "data: " and the
// line end around it themselves.
std::string chunk(const std::string& content) { return FakeOpenAIServer::chatChunkJSON(content); }

class ConnectedProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeOpenAIOptions options;
    // With a key set, the fake refuses requests that lack it, which the discovery test relies on
    // for its 401.
    options.apiKey = "person-key";
    server_ = FakeOpenAIServer::create(options).value();
    client_ = loopbackInferenceHTTPClient();
  }

  // Runs a single chat probe against the fixture's server, without the listing or the other probes
  // of a full endpoint run.
  base::Status chat(bool stream) {
    return probeConnectedChat(base::Context::background(), *client_, server_->baseURL(), "person-key",
                              "fake-model", stream);
  }

  // Scripts the answer of every chat request from the request's nonce.
  void answerWith(std::function<FakeReply(const FakeChatRequest&)> fn) {
    // The wrapper returns a reply for every request, so the fake's own answers are off until
    // another handler is set.
    server_->setChatHandler([fn](const FakeChatRequest& r) -> std::optional<FakeReply> { return fn(r); });
  }

  std::unique_ptr<FakeOpenAIServer> server_;
  std::shared_ptr<base::HttpClient> client_;
};

// The cancellation probe's own 100 ms would race a loaded machine: where an answer has to come
// before the cancellation (or the request has to end after it) it gets a minute instead.
constexpr CancellationProbeLimits kAnswered{.answerWithin = std::chrono::minutes(1),
                                            .stopWithin = std::chrono::minutes(1)};
// Only stopWithin is set. answerWithin keeps its short default, so the cancellation comes soon,
// while the request has a full minute to end after it.
constexpr CancellationProbeLimits kCancelled{.stopWithin = std::chrono::minutes(1)};

TEST_F(ConnectedProbeTest, AWellBehavedEndpointGetsEveryCapability) {
  // The extra slash after the base URL must not show up in the request paths; the /v1/models check
  // at the end of the test would catch it.
  auto probe = ProbeConnectedEndpoint(base::Context::background(), server_->baseURL() + "/", "person-key", "",
                                      kAnswered);
  ASSERT_TRUE(probe) << probe.error().text();
  EXPECT_EQ(probe->ListedModels, std::vector<std::string>{"fake-model"});
  EXPECT_EQ(probe->BackendModel, "fake-model");
  // Compared as a vector, so the order of the capabilities counts as well as their presence.
  EXPECT_EQ(probe->Capabilities,
            (std::vector<std::string>{"chat", "streaming", "tools", "json_object", "json_schema"}));
  EXPECT_TRUE(probe->CapabilityFailures.empty());
  EXPECT_TRUE(probe->Streaming);

  // Ten requests at most: the listing and nine chat requests, each with a nonce of its own.
  auto requests = server_->chatRequests();
  // Plain and streamed chat, one cancellation, then a plain and a streamed request each for tools,
  // json_object and json_schema: 2 + 1 + 6 = 9. The indexes below rely on this order.
  ASSERT_EQ(requests.size(), 9u);
  std::set<std::string> nonces;
  for (const FakeChatRequest& r : requests) {
    EXPECT_EQ(r.http.header("Authorization"), "Bearer person-key");
    EXPECT_EQ(r.body["model"], "fake-model");
    EXPECT_EQ(r.body["temperature"], 0);
    EXPECT_EQ(r.body["max_tokens"], 512);
    // "tovrel-" has 7 characters and 24 more follow it, which makes 31.
    EXPECT_EQ(r.nonce.size(), 31u);
    nonces.insert(r.nonce);
  }
  // A set drops duplicates, so nine entries prove that no nonce was used twice.
  EXPECT_EQ(nonces.size(), 9u);
  EXPECT_EQ(requests[0].stream, false);
  EXPECT_EQ(requests[1].stream, true);
  EXPECT_EQ(requests[2].stream, true) << "the cancellation probe streams on a streaming endpoint";
  EXPECT_TRUE(requests[3].tools);
  EXPECT_EQ(requests[3].body["tool_choice"], "required");
  EXPECT_EQ(requests[8].responseFormat, "json_schema");
  EXPECT_EQ(requests[8].body["response_format"]["json_schema"]["strict"], true);
  EXPECT_EQ(server_->http().requests().front().path, "/v1/models");
}

// A configured model wins even when the listing lacks it or fails; without one, the listing must
// offer exactly one choice. A listing failure is therefore an error only when no model is
// configured, and the listed models then stay empty.
TEST_F(ConnectedProbeTest, ModelChoiceAndListing) {
  struct Case {
    const char* name;
    std::vector<std::string> models;
    std::optional<FakeReply> modelsReply;
    std::string configured;
    std::string want;  // the chosen model, or "!" + error
    std::vector<std::string> listed;
  } cases[] = {
      {"two models, none configured",
       {"a", "b"},
       std::nullopt,
       "",
       "!backend exposes multiple models; select one explicitly",
       {}},
      {"two models, one configured even if not listed", {"a", "b"}, std::nullopt, "c", "c", {"a", "b"}},
      {"listing fails, model configured", {}, FakeReply::json(500, "{}"), "mine", "mine", {}},
      {"listing fails, no model",
       {},
       FakeReply::json(500, "{}"),
       "",
       "!discover backend models: backend models request returned an invalid response",
       {}},
      {"empty list, no model",
       {},
       std::nullopt,
       "",
       "!discover backend models: models response must be an OpenAI list with data",
       {}},
      {"invalid configured model", {"a"}, std::nullopt, "bad\nmodel", "!backend model is invalid", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options also drop the key that SetUp gave the server, so the probe below can pass an
    // empty one.
    testing::FakeOpenAIOptions options;
    options.models = c.models;
    server_->setOptions(options);
    // All cases share one server. Setting the reply each time, even to nullopt, clears the
    // scripted failure of an earlier case.
    server_->setModelsReply(c.modelsReply);
    auto probe = ProbeConnectedEndpoint(base::Context::background(), server_->baseURL(), "", c.configured);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(probe);
      // substr(1) cuts off the "!" that marks an expected error in the table.
      EXPECT_EQ(probe.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(probe) << probe.error().text();
      EXPECT_EQ(probe->BackendModel, c.want);
      EXPECT_EQ(probe->ListedModels, c.listed);
    }
  }
  // The URL names no port, and the probe refuses it instead of falling back to the default port of
  // http.
  auto refused = ProbeConnectedEndpoint(base::Context::background(), "http://127.0.0.1/v1", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "backend URL must include an explicit port");
}

TEST_F(ConnectedProbeTest, DiscoveryAsksModelsBelowTheBaseAndSendsTheKeyOnlyWhenNotBlank) {
  // Every trailing slash is dropped, not just one: "/v1///" still leads to "/v1/models".
  auto models = discoverConnectedModels(base::Context::background(), *client_, server_->baseURL() + "///",
                                        "person-key");
  ASSERT_TRUE(models) << models.error().text();
  EXPECT_EQ(*models, std::vector<std::string>{"fake-model"});
  EXPECT_EQ(server_->http().requests().back().target, "/v1/models");

  // A key of spaces counts as no key. The header is left out, the server refuses the request, and
  // the caller sees the general error for a bad listing response.
  auto blank = discoverConnectedModels(base::Context::background(), *client_, server_->baseURL(), "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "backend models request returned an invalid response")
      << "401 without a key";
  EXPECT_EQ(server_->http().requests().back().header("Authorization"), "");

  // The temporary server is gone once the lambda returns, so its port number is real but nothing
  // listens there. That gives a connection failure, whose text differs from that of a bad
  // response.
  const uint16_t dead = [] { return testing::HttpServer::create().value()->port(); }();
  auto unreachable = discoverConnectedModels(base::Context::background(), *client_,
                                             "http://127.0.0.1:" + std::to_string(dead) + "/v1", "");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), "backend models request failed");
}

// The answer must equal the nonce once surrounding white space is trimmed; quotes, a full stop or
// another letter case make it wrong. Streamed answers are joined first and then judged by the same
// rule, after the media type, the line format and the closing [DONE] have been checked.
TEST_F(ConnectedProbeTest, ChatProbeAnswers) {
  struct Case {
    const char* name;
    bool stream;
    std::function<FakeReply(const std::string& nonce)> reply;
    std::string error;
  } cases[] = {
      {"nonce with spaces and a line feed", false,
       [](const std::string& n) {
         return FakeReply::json(200, FakeOpenAIServer::chatCompletionJSON("  " + n + "\n"));
       },
       ""},
      {"nonce in quotes", false,
       [](const std::string& n) {
         return FakeReply::json(200, FakeOpenAIServer::chatCompletionJSON("\"" + n + "\""));
       },
       "backend chat response did not return the probe challenge"},
      {"nonce with a full stop", false,
       [](const std::string& n) {
         return FakeReply::json(200, FakeOpenAIServer::chatCompletionJSON(n + "."));
       },
       "backend chat response did not return the probe challenge"},
      {"nonce in upper case", false,
       [](const std::string& n) {
         return FakeReply::json(200, FakeOpenAIServer::chatCompletionJSON(base::toUpperASCII(n)));
       },
       "backend chat response did not return the probe challenge"},
      {"no choices", false, [](const std::string&) { return FakeReply::json(200, R"({"choices":[]})"); },
       "backend chat response has an invalid OpenAI shape"},
      {"content of the wrong type", false,
       [](const std::string&) { return FakeReply::json(200, R"({"choices":[{"message":{"content":5}}]})"); },
       "backend chat response has an invalid OpenAI shape"},
      {"status 503", false, [](const std::string&) { return FakeReply::json(503, "{}"); },
       "backend chat returned HTTP 503"},
      {"stream with comments and blank lines", true,
       [](const std::string& n) {
         // The nonce is split into 10 and 21 characters, so the probe passes only if it joins the
         // contents of both chunks.
         FakeReply r = FakeReply::events({chunk(n.substr(0, 10)), chunk(n.substr(10))});
         // One comment line and two blank lines go in front of the data. The reader has to skip
         // both kinds.
         r.pieces.insert(r.pieces.begin(), ": keep-alive\n\n\n");
         return r;
       },
       ""},
      {"stream with several choices per chunk", true,
       [](const std::string& n) {
         // One chunk carries two choices, with 5 and 26 characters of the nonce. Contents are
         // joined across the choices of a chunk in their order.
         return FakeReply::events({R"({"choices":[{"delta":{"content":")" + n.substr(0, 5) +
                                   R"("}},{"delta":{"content":")" + n.substr(5) + R"("}}]})"});
       },
       ""},
      {"stream with event fields", true,
       [](const std::string& n) {
         FakeReply r = FakeReply::events({chunk(n)});
         // An event field is legal in server-sent events, but the probe accepts only data lines,
         // comments and blank lines, so even a right answer after it fails.
         r.pieces.insert(r.pieces.begin(), "event: message\n");
         return r;
       },
       "streaming response contains a non-SSE data line"},
      {"stream without [DONE]", true,
       [](const std::string& n) { return FakeReply::events({chunk(n)}, false); },
       "streaming response is missing [DONE]"},
      {"stream with an empty data line", true,
       [](const std::string& n) {
         // An empty data line is not skipped like a blank line: its payload is taken as a chunk,
         // and an empty text is not valid JSON.
         return FakeReply::events({chunk(n), ""});
       },
       "streaming response contains an invalid OpenAI chunk"},
      {"stream with a chunk of the wrong shape", true,
       [](const std::string&) { return FakeReply::events({R"({"choices":{"delta":{}}})"}); },
       "streaming response contains an invalid OpenAI chunk"},
      {"stream of another nonce", true,
       [](const std::string&) { return FakeReply::events({chunk("tovrel-000000000000000000000000")}); },
       "streaming response did not return the probe challenge"},
      {"stream answered as JSON", true,
       [](const std::string& n) { return FakeReply::json(200, FakeOpenAIServer::chatCompletionJSON(n)); },
       "streaming response is not text/event-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c by reference, so it is good only during this round; the next answerWith
    // call replaces it before another request is made.
    answerWith([&](const FakeChatRequest& r) { return c.reply(r.nonce); });
    EXPECT_EQ(errorOf(chat(c.stream)), c.error);
  }
  // A media type is compared without its parameters and letter case.
  answerWith([](const FakeChatRequest& r) {
    FakeReply reply = FakeReply::events({chunk(r.nonce)});
    // Assigning the whole list replaces the headers that events() set, so this is the only
    // Content-Type sent.
    reply.headers = {{"Content-Type", "Text/Event-Stream; charset=utf-8"}};
    return reply;
  });
  EXPECT_EQ(errorOf(chat(true)), "");
}

// Tests the reader without HTTP. feed takes bytes in pieces of any size and returns false once it
// wants no more; finish then handles a last unterminated line and gives the verdict, with a read
// error passed in if the transfer broke. The callback receives each parsed chunk and returns true
// to accept it.
TEST_F(ConnectedProbeTest, SSEReaderLimits) {
  std::string content;
  auto append = [&content](const base::json::Json& c) {
    content += c["choices"][0]["delta"]["content"].get<std::string>();
    return true;
  };
  const std::string done = "data: [DONE]\n";
  {
    SCOPED_TRACE("fed byte by byte, CR LF lines, last line without its line feed");
    content.clear();
    SSEProbeReader reader(kSSEContentTexts, append);
    // Mixes the accepted forms: "data:" with and without a space, CR LF ends, a blank line between
    // events, and a [DONE] that only finish can complete because no line feed follows it.
    const std::string stream = "data: " + chunk("ab") + "\r\n\r\ndata:" + chunk("cd") + "\r\ndata: [DONE]";
    // Single bytes force the reader to keep partial lines between calls, and each call must still
    // ask for more.
    for (char ch : stream) ASSERT_TRUE(reader.feed(std::string_view(&ch, 1)));
    EXPECT_EQ(errorOf(reader.finish(std::nullopt)), "");
    EXPECT_EQ(content, "abcd");
  }
  {
    SCOPED_TRACE("[DONE] beyond the first MiB is not read");
    SSEProbeReader reader(kSSEContentTexts, append);
    const std::string pad = ":" + std::string(SSEProbeReader::kMaxBytes - 2, 'p') + "\n";  // exactly 1 MiB
    // The comment line alone uses up the whole limit, so the [DONE] behind it is cut off although
    // it arrived in the same call.
    EXPECT_FALSE(reader.feed(pad + done));
    EXPECT_EQ(errorOf(reader.finish(std::nullopt)), "streaming response is missing [DONE]");
  }
  {
    SCOPED_TRACE("[DONE] that ends exactly at the limit is read");
    SSEProbeReader reader(kSSEContentTexts, append);
    // The colon, the line feed and the 13 bytes of done are taken off the padding: 1 + (kMaxBytes
    // - 15) + 1 + 13 = kMaxBytes.
    const std::string pad = ":" + std::string(SSEProbeReader::kMaxBytes - 2 - done.size(), 'p') + "\n";
    // The four bytes of "more" lie past the limit. They make feed return false but do not spoil
    // the [DONE] already read.
    EXPECT_FALSE(reader.feed(pad + done + "more"));
    EXPECT_EQ(errorOf(reader.finish(std::nullopt)), "");
  }
  {
    SCOPED_TRACE("one line as long as the limit");
    SSEProbeReader reader(kSSEContentTexts, append);
    // No line feed comes within the limit, so there is no complete line to judge. The error is
    // about length, not about a line that is not SSE.
    EXPECT_FALSE(reader.feed(std::string(SSEProbeReader::kMaxBytes, 'x')));
    EXPECT_EQ(errorOf(reader.finish(std::nullopt)), "read streaming response: token too long");
  }
  {
    SCOPED_TRACE("a bad line before a read failure wins; then the read failure; then [DONE]");
    SSEProbeReader bad(kSSEToolTexts, append);
    // "id: 7" has no line feed yet, so feed still returns true; the bad line is found only in
    // finish, which looks at it before the read error.
    EXPECT_TRUE(bad.feed("data: " + chunk("x") + "\nid: 7"));
    EXPECT_EQ(errorOf(bad.finish(base::Error("connection reset"))),
              "streaming tool response contains a non-SSE data line");
    SSEProbeReader cut(kSSEToolTexts, append);
    // Here each line is complete and valid, so finish has nothing to complain about but the read
    // error, which also goes ahead of the missing [DONE].
    EXPECT_TRUE(cut.feed("data: " + chunk("x") + "\n"));
    EXPECT_EQ(errorOf(cut.finish(base::Error("connection reset"))),
              "read streaming tool response: connection reset");
  }
  {
    SCOPED_TRACE("a failing line stops the reading at once");
    SSEProbeReader reader(kSSEContentTexts, append);
    EXPECT_FALSE(reader.feed("retry: 5\n"));
    // The first failure sticks: a later [DONE] is refused by feed and does not change the verdict.
    EXPECT_FALSE(reader.feed(done));
    EXPECT_EQ(errorOf(reader.finish(std::nullopt)), "streaming response contains a non-SSE data line");
  }
}

// A call counts if its type is "function" or empty, its name matches exactly and its arguments are
// one JSON object with the exact nonce. Extra members and outer white space are allowed; a space
// inside the nonce is not, unlike in a chat answer, which is trimmed.
TEST(ToolProbeCall, Cases) {
  const std::string n = "tovrel-0123456789abcdef01234567";
  struct Case {
    std::string type, name, arguments;
    bool valid;
  } cases[] = {
      {"function", "tovrel_capability_probe", R"({"nonce":")" + n + R"("})", true},
      {"", "tovrel_capability_probe", R"( {"nonce":")" + n + R"(","extra":1} )", true},
      {"tool", "tovrel_capability_probe", R"({"nonce":")" + n + R"("})", false},
      {"function", "tovrel_capability_probe ", R"({"nonce":")" + n + R"("})", false},
      {"function", "tovrel_capability_probe", R"({"nonce":" )" + n + R"("})", false},
      {"function", "tovrel_capability_probe", R"({"nonce":5})", false},
      {"function", "tovrel_capability_probe", R"({"nonce":")" + n + R"("} {})", false},
      {"function", "tovrel_capability_probe", n, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "|" + c.name + "|" + c.arguments);
    EXPECT_EQ(validToolProbeCall(c.type, c.name, c.arguments, n), c.valid);
  }
  // The arguments are a JSON text inside a JSON string, hence the escaped quotes. The call has no
  // type, which is accepted.
  const std::string call =
      R"({"function":{"name":"tovrel_capability_probe","arguments":"{\"nonce\":\")" + n + R"(\"}"}})";
  // The valid call sits in the second choice, behind an empty entry in its tool_calls, so the
  // search must go through all choices and calls and not stop at the first.
  EXPECT_EQ(errorOf(validateToolProbe(
                R"({"choices":[{"message":{}},{"message":{"tool_calls":[{},)" + call + "]}}]}", n)),
            "");
  EXPECT_EQ(errorOf(validateToolProbe(R"({"choices":[{"message":{"content":"no"}}]})", n)),
            "backend did not return the required tool call");
  EXPECT_EQ(errorOf(validateToolProbe(R"({"choices":[]})", n)),
            "backend tool response has an invalid OpenAI shape");
  // The call itself is valid, but a numeric finish_reason makes the shape wrong, and the shape is
  // judged before the call can count.
  EXPECT_EQ(errorOf(validateToolProbe(
                R"({"choices":[{"finish_reason":1,"message":{"tool_calls":[)" + call + "]}}]}", n)),
            "backend tool response has an invalid OpenAI shape");
}

TEST_F(ConnectedProbeTest, ToolAndStructuredProbesThroughTheEndpoint) {
  auto tools = [&](bool stream) {
    return errorOf(probeConnectedTools(base::Context::background(), *client_, server_->baseURL(),
                                       "person-key", "fake-model", stream));
  };
  auto structured = [&](const char* format, bool stream) {
    return errorOf(probeConnectedStructuredOutput(base::Context::background(), *client_, server_->baseURL(),
                                                  "person-key", "fake-model", format, stream));
  };
  // The fake streams the name in two fragments and the arguments in several.
  EXPECT_EQ(tools(false), "");
  EXPECT_EQ(tools(true), "");
  EXPECT_EQ(structured("json_object", false), "");
  EXPECT_EQ(structured("json_schema", true), "");

  // One script for three probes. The streamed call has the right name but arguments without the
  // nonce; the plain reply has the right nonce, wrapped in a Markdown fence, and no tool call.
  answerWith([](const FakeChatRequest& r) {
    if (r.stream) {
      return FakeReply::events(
          {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"tovrel_capability_probe","arguments":"{}"}}]}}]})"});
    }
    const std::string fenced = "```json\n{\"nonce\":\"" + r.nonce + "\",\"extra\":true}\n```";
    return FakeReply::json(200, FakeOpenAIServer::chatCompletionJSON(fenced));
  });
  EXPECT_EQ(tools(true), "backend did not stream the required tool call");
  EXPECT_EQ(tools(false), "backend did not return the required tool call");
  // The JSON between the fences would be valid, but the whole content has to parse, so fenced
  // output is refused.
  EXPECT_EQ(structured("json_object", false), "backend did not return valid structured output");

  // The same object without fences passes, extra member included. Sent in answer to a streamed
  // request, it fails on its media type before its content matters.
  answerWith([](const FakeChatRequest& r) {
    return FakeReply::json(
        200, FakeOpenAIServer::chatCompletionJSON("{\"nonce\":\"" + r.nonce + "\",\"extra\":1}"));
  });
  EXPECT_EQ(structured("json_schema", false), "");
  EXPECT_EQ(structured("json_schema", true), "streaming structured response is not text/event-stream");
  EXPECT_EQ(tools(true), "streaming tool response is not text/event-stream");

  answerWith([](const FakeChatRequest&) { return FakeReply::json(422, "{}"); });
  EXPECT_EQ(tools(false), "backend capability request returned HTTP 422");
}

// A client whose transfer sees the end of its context only once released: by the response
// headers, or by the server's handler for a request that is to be cancelled before them. A
// cancellation then finds the request where the case wants it, however late a loaded machine
// gets it there. One transfer at a time.
class HeldCancellation : public base::HttpClient {
 public:
  // The base class is initialised before inner_, so inner->options() is read before inner is moved
  // from.
  explicit HeldCancellation(std::shared_ptr<base::HttpClient> inner)
      : HttpClient(inner->options()), inner_(std::move(inner)) {}

  // Meets the callback in perform: whichever of the two comes second cancels the transfer. cancel_
  // runs with mu_ held, so nothing it sets off may call release again.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    if (ended_) cancel_();
  }

  base::Result<base::HttpResponse> perform(const base::Context& ctx,
                                           const base::HttpRequest& request) override {
    // The transfer's context comes from background, not from ctx. The end of ctx therefore reaches
    // it only through cancel_.
    auto [transfer, cancel] = base::Context::withCancel(base::Context::background());
    {
      std::lock_guard lock(mu_);
      // Clears what the previous transfer left behind. This comes before the callback is
      // registered, so an end of ctx seen from then on belongs to this transfer and finds its own
      // cancel_.
      released_ = ended_ = false;
      cancel_ = cancel;
    }
    base::HttpRequest held = request;
    // Runs the caller's own callback first, so the caller has handled the headers before a
    // cancellation can arrive. It refers to request, which lives until perform returns.
    held.onResponse = [&](long status, const base::HttpHeaders& h) -> base::Status {
      base::Status st = request.onResponse ? request.onResponse(status, h) : base::Status{};
      release();
      return st;
    };
    // If ctx ends before the release, only ended_ is set and release() cancels later; if the
    // release came first, this cancels at once.
    base::DoneCallback passOn = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      ended_ = true;
      if (released_) cancel_();
    });
    return inner_->perform(transfer, held);
  }

 private:
  std::shared_ptr<base::HttpClient> inner_;
  std::mutex mu_;
  bool released_ = false;    // guarded by mu_
  bool ended_ = false;       // guarded by mu_
  base::CancelFunc cancel_;  // guarded by mu_: the transfer's
};

// An answer in time must be right. Otherwise the probe cancels, and passes if the request then
// ends because of the cancellation.
TEST_F(ConnectedProbeTest, CancellationProbe) {
  // Sends headers but no content and then keeps the connection open, so a client that has its
  // headers waits until it cancels.
  auto stallAfterHeaders = [](bool stream) {
    FakeReply r = stream ? FakeReply::events({}, false) : FakeReply::body(200, "application/json", "");
    r.after = FakeReply::After::kStall;
    return r;
  };
  // Where the probe's cancellation reaches the request: whenever it comes (answers that are to
  // come before it), or held until the request is at the server, or until the headers are in.
  enum class Held { kNot, kUntilArrival, kUntilHeaders };
  struct Case {
    const char* name;
    bool stream;
    std::function<FakeReply(const FakeChatRequest&)> reply;
    CancellationProbeLimits limits;
    Held held;
    std::string error;
  } cases[] = {
      {"a fast right answer", false, nullptr, kAnswered, Held::kNot, ""},
      {"a fast wrong answer", false,
       [](const FakeChatRequest&) {
         return FakeReply::json(200, FakeOpenAIServer::chatCompletionJSON("no"));
       },
       kAnswered, Held::kNot, "backend chat response did not return the probe challenge"},
      {"a stall before the headers", false,
       [](const FakeChatRequest&) {
         FakeReply r = FakeReply::json(200, "{}");
         // Five minutes is longer than either limit, so only a cancellation can end this request
         // in time.
         r.delayBeforeHeaders = std::chrono::minutes(5);
         return r;
       },
       kCancelled, Held::kUntilArrival, ""},
      {"a stream that stalls", true, [&](const FakeChatRequest&) { return stallAfterHeaders(true); },
       kCancelled, Held::kUntilHeaders, ""},
      // The read failure of a plain answer carries no cause, so it is not taken for the cancellation.
      {"a plain answer that stalls after its headers", false,
       [&](const FakeChatRequest&) { return stallAfterHeaders(false); }, kCancelled, Held::kUntilHeaders,
       "read backend chat response"},
  };
  // Shared by all held cases; perform resets its state at the start of each transfer.
  auto heldClient = std::make_shared<HeldCancellation>(client_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's count runs on across cases, so each one compares with its value from before the
    // probe.
    const size_t abandoned = server_->abandonedReplies();
    server_->setChatHandler([&](const FakeChatRequest& r) -> std::optional<FakeReply> {
      // Called while the request is being handled, before the reply's long delay begins, so the
      // cancellation meets a request the server already has.
      if (c.held == Held::kUntilArrival) heldClient->release();
      if (c.reply) return c.reply(r);
      return std::nullopt;
    });
    const std::shared_ptr<base::HttpClient> client =
        c.held == Held::kNot ? client_ : std::shared_ptr<base::HttpClient>(heldClient);
    EXPECT_EQ(errorOf(probeConnectedCancellation(base::Context::background(), client, server_->baseURL(),
                                                 "person-key", "fake-model", c.stream, c.limits)),
              c.error);
    // Holds for the three stalling cases only; the two fast ones get a full answer and abandon
    // nothing. The wait is needed because the server may notice the closed connection after the
    // probe has returned.
    if (c.reply && c.error != "backend chat response did not return the probe challenge") {
      EXPECT_TRUE(server_->waitAbandoned(abandoned + 1, std::chrono::seconds(20)));
    }
  }
}

// Failures of the optional probes are recorded under the name of their capability and the run goes
// on. A failed cancellation probe ends the whole run with an error, as the last part shows.
TEST_F(ConnectedProbeTest, FailedOptionalProbesOnlyWithholdTheirCapability) {
  std::atomic<int> seen{0};
  server_->setChatHandler([&](const FakeChatRequest& r) -> std::optional<FakeReply> {
    ++seen;
    // The plain tool request still succeeds. The streamed one alone costs the endpoint "tools",
    // and its failure text starts with "streaming combination: ".
    if (r.tools && r.stream) return FakeReply::events({chunk("no tool here")});
    if (r.responseFormat == "json_object") return FakeReply::json(400, R"({"error":"unsupported"})");
    return std::nullopt;
  });
  auto probe =
      ProbeConnectedEndpoint(base::Context::background(), server_->baseURL(), "person-key", "", kAnswered);
  ASSERT_TRUE(probe) << probe.error().text();
  EXPECT_EQ(probe->Capabilities, (std::vector<std::string>{"chat", "streaming", "json_schema"}));
  EXPECT_EQ(probe->CapabilityFailures,
            (std::map<std::string, std::string>{
                {"tools", "streaming combination: backend did not stream the required tool call"},
                {"json_object", "backend capability request returned HTTP 400"},
            }));
  // One fewer than the nine requests of a clean run.
  EXPECT_EQ(seen.load(), 8) << "json_object is not probed streamed after its plain probe failed";

  // An endpoint whose streams carry event lines is not streaming: the cancellation probe and
  // everything after it run plain.
  server_->setChatHandler([](const FakeChatRequest& r) -> std::optional<FakeReply> {
    if (!r.stream) return std::nullopt;
    FakeReply reply = FakeReply::events({chunk(r.nonce)});
    reply.pieces.insert(reply.pieces.begin(), "event: delta\n");
    return reply;
  });
  // Requests of the earlier probe stay on record, so the new ones start at this index.
  const size_t before = server_->chatRequestCount();
  auto plain =
      ProbeConnectedEndpoint(base::Context::background(), server_->baseURL(), "person-key", "", kAnswered);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_FALSE(plain->Streaming);
  EXPECT_EQ(plain->Capabilities, (std::vector<std::string>{"chat", "tools", "json_object", "json_schema"}));
  auto requests = server_->chatRequests();
  // Plain chat, the failed streamed chat, a plain cancellation, and one plain request each for
  // tools, json_object and json_schema. Index before + 2 is the cancellation.
  ASSERT_EQ(requests.size() - before, 6u);
  EXPECT_FALSE(requests[before + 2].stream);

  // A stalled plain answer fails the cancellation probe and the whole probe with it. Its headers
  // have to be in when the probe cancels it: the probe waits for a result two seconds here.
  std::atomic<int> n{0};
  server_->setChatHandler([&n](const FakeChatRequest& r) -> std::optional<FakeReply> {
    // A streamed request skips the count because || stops early. The first plain request, the chat
    // probe, sees n = 0 and gets the fake's answer; the second, the cancellation probe, sees 1 and
    // stalls.
    if (r.stream || n++ == 0) return std::nullopt;
    FakeReply reply = FakeReply::body(200, "application/json", "");
    reply.after = FakeReply::After::kStall;
    return reply;
  });
  // Without streaming the cancellation probe runs plain, the form in which a stall after the
  // headers is an error. These options replace the earlier ones, so the key is set again.
  testing::FakeOpenAIOptions noStreams;
  noStreams.apiKey = "person-key";
  noStreams.streaming = false;
  server_->setOptions(noStreams);
  auto stalled = ProbeConnectedEndpoint(
      base::Context::background(), server_->baseURL(), "person-key", "",
      {.answerWithin = std::chrono::seconds(2), .stopWithin = std::chrono::minutes(1)});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "backend cancellation probe failed: read backend chat response");
}

}  // namespace
}  // namespace tovrel::provider
