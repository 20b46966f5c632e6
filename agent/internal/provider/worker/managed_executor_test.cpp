/*
 * Drives the managed executor from end to end against a fake engine on loopback. A test seals a
 * body to the executor's public key, runs it, and compares three things: the returned status, the
 * answer opened from the recorded messages, and the requests the engine saw. The fixture holds one
 * server and one executor; tests swap the server's handler or options, or replace the executor, as
 * they go. A request has to be sealed after the executor it is meant for is made, because each
 * construction creates a new key pair.
 */
#include "agent/internal/provider/worker/managed_executor.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/internal/base/json.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/testing/fake_openai_server.h"
#include "agent/internal/testing/sealed_exchange.h"

namespace tovrel::provider {
namespace {

using testing::FakeChatRequest;
using testing::FakeOpenAIServer;
using testing::FakeReply;
using testing::MessageRecorder;
using testing::SealedExchange;
using Mode = MessageRecorder::Mode;

constexpr auto kWait = std::chrono::seconds(20);

// Gives three distinct outcomes as text: no end message came, an end came without usage, or the
// usage as JSON. A failed comparison then shows which of them happened.
std::string dumpUsage(const std::optional<protocol::ResponseEnd>& end) {
  if (!end) return "<no end>";
  return end->Usage.is_null() ? "<none>" : base::json::dump(end->Usage);
}

using Outcome = testing::ExecutedRequest;

class ManagedExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeOpenAIOptions options;
    options.apiKey = "engine-key";
    server_ = FakeOpenAIServer::create(options).value();
    executor_ = make(server_->baseURL());
  }

  // The default capabilities cover chat and streaming but not tools, which the refusal cases rely
  // on. On failure this records a test failure and returns null.
  std::unique_ptr<ManagedBackendExecutor> make(const std::string& url,
                                               std::vector<std::string> capabilities = {"chat",
                                                                                        "streaming"}) {
    ManagedBackendExecutorConfig config;
    config.BackendURL = url;
    config.BackendAPIKey = "engine-key";
    config.BackendModel = "engine-model";
    config.Capabilities = std::move(capabilities);
    auto made = newManagedBackendExecutor(std::move(config));
    EXPECT_TRUE(made) << made.error().text();
    return made ? std::move(*made) : nullptr;
  }

  // Takes the public key of the current executor_, so an exchange made before executor_ is
  // replaced cannot be opened by the new one. The identity is the one the managed executor
  // expects; tests that need another change the message afterwards.
  SealedExchange seal(const std::string& body, const std::string& id = "req-1") {
    return SealedExchange::create(executor_->PublicKey(), id, body, std::string(protocol::kSecurityShielded),
                                  std::string(protocol::kVariantNativeManaged))
        .value();
  }

  // The mode counts only when no recorder is passed; a caller's recorder keeps the mode it was
  // built with.
  Outcome run(const SealedExchange& exchange, Mode mode = Mode::kLines, MessageRecorder* recorder = nullptr,
              const base::Context& ctx = base::Context::background()) {
    MessageRecorder own(mode);
    return testing::executeSealed(*executor_, exchange, recorder != nullptr ? *recorder : own, ctx);
  }

  std::unique_ptr<FakeOpenAIServer> server_;
  std::unique_ptr<ManagedBackendExecutor> executor_;
};

TEST_F(ManagedExecutorTest, RelaysJSONAndStreamedAnswersWithTheirUsage) {
  struct Case {
    const char* name;
    bool stream;
    bool timings;
    Mode mode;
    std::string contentType;
    std::string usage;
  } cases[] = {
      {"json, lines", false, false, Mode::kLines, "application/json",
       R"({"prompt_tokens":12,"completion_tokens":30,"total_tokens":42})"},
      {"json, records", false, false, Mode::kRecords, "application/json",
       R"({"prompt_tokens":12,"completion_tokens":30,"total_tokens":42})"},
      {"stream, lines", true, false, Mode::kLines, "text/event-stream",
       R"({"prompt_tokens":12,"completion_tokens":30,"total_tokens":42})"},
      {"stream with timings", true, true, Mode::kRecords, "text/event-stream",
       R"({"completion_tokens":30,"prompt_tokens":12,"total_tokens":42})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeOpenAIOptions options;
    options.apiKey = "engine-key";
    // Just one source of token counts is switched on per case: the usage member or the engine's
    // timings. The expected strings differ in key order between the two, and since they are
    // compared as text, that order is part of the check.
    options.usage = !c.timings;
    options.timings = c.timings;
    server_->setOptions(options);
    // The server lives through all four cases, so the count is taken relative to this point: one
    // run must add exactly one request.
    const size_t before = server_->chatRequestCount();
    const std::string body =
        std::string(R"({"model":"client-model","temperature":0.5,"stream":)") +
        (c.stream ? "true" : "false") +
        R"(,"messages":[{"role":"user","content":"Return exactly this text: tovrel-0123456789abcdef01234567"}]})";
    Outcome out = run(seal(body), c.mode);
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_TRUE(out.answer.problems.empty()) << ::testing::PrintToString(out.answer.problems);
    ASSERT_TRUE(out.answer.start);
    EXPECT_EQ(out.answer.start->StatusCode, 200);
    EXPECT_EQ(out.answer.start->ContentType, c.contentType);
    EXPECT_NE(out.answer.body.find("tovrel-0"), std::string::npos) << out.answer.body;
    if (c.stream) {
      // The stream's closing event must reach the client too, with its blank line, and not be
      // swallowed while the relay looks for usage.
      EXPECT_TRUE(out.answer.body.ends_with("data: [DONE]\n\n"));
    }
    EXPECT_EQ(dumpUsage(out.answer.end), c.usage);

    // What reached the engine: the configured model, every other member as sent, the key.
    auto requests = server_->chatRequests();
    ASSERT_EQ(requests.size(), before + 1);
    const FakeChatRequest& got = requests.back();
    EXPECT_EQ(got.http.method, "POST");
    EXPECT_EQ(got.http.path, "/v1/chat/completions");
    EXPECT_EQ(got.http.header("Authorization"), "Bearer engine-key");
    EXPECT_EQ(got.http.header("Content-Type"), "application/json");
    // The client asked for "client-model", so this shows the name was replaced; the next checks
    // show that the other members survived the rewrite.
    EXPECT_EQ(got.body["model"], "engine-model");
    EXPECT_EQ(got.body["temperature"], 0.5);
    EXPECT_EQ(got.body["stream"], c.stream);
    EXPECT_EQ(got.body["messages"].size(), 1u);
  }
}

TEST_F(ManagedExecutorTest, PiecesOfAtMost32KiBWithSequenceFromZeroAndTheTailLimit) {
  // Usage is found only if the kept tail is a whole JSON document. 70,000 letters x are no JSON,
  // and 1,200,000 bytes of padding exceed the 1,048,576 of the tail, so its start is lost. With
  // 900,000 the document still fits and its usage is reported.
  struct Case {
    const char* name;
    std::string answer;
    std::string usage;
  } cases[] = {
      {"70,000 bytes", std::string(70000, 'x'), "<none>"},
      // More than 1 MiB: only the tail is kept, and that is no whole JSON document.
      {"a JSON answer past the tail",
       R"({"pad":")" + std::string(1200000, 'p') + R"(","usage":{"total_tokens":9}})", "<none>"},
      {"a JSON answer within the tail",
       R"({"pad":")" + std::string(900000, 'p') + R"(","usage":{"total_tokens":9}})",
       R"({"total_tokens":9})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setChatHandler([&](const FakeChatRequest&) { return FakeReply::json(200, c.answer); });
    Outcome out = run(seal(R"({"messages":[]})"));
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_TRUE(out.answer.problems.empty()) << ::testing::PrintToString(out.answer.problems);
    EXPECT_EQ(out.answer.body, c.answer);
    // Rounds up to the fewest pieces that can carry the answer: (70,000 + 32,767) / 32,768 gives
    // 3. More are allowed, since a piece may be shorter than the limit.
    ASSERT_GE(out.answer.pieceSizes.size(), (c.answer.size() + 32767) / 32768);
    for (size_t n : out.answer.pieceSizes) {
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, 32768u);
    }
    EXPECT_EQ(dumpUsage(out.answer.end), c.usage);
  }
}

TEST_F(ManagedExecutorTest, EngineErrorsAndEmptyAnswersAreForwardedAsAnswers) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string usage;
  } cases[] = {
      {"500 with an error body", FakeReply::json(500, R"({"error":{"message":"boom"}})"), "<none>"},
      {"400 with usage", FakeReply::json(400, R"({"error":"bad","usage":{"total_tokens":1}})"),
       R"({"total_tokens":1})"},
      {"empty 200 without content type", FakeReply::body(200, "", ""), "<none>"},
      {"redirect not followed", FakeReply::body(302, "text/plain", "elsewhere"), "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setChatHandler([&](const FakeChatRequest&) { return c.reply; });
    Outcome out = run(seal(R"({"messages":[]})"));
    // An HTTP error status is still an answer from the engine, so the run succeeds and the client
    // gets the status and body. Only transport trouble makes the run itself fail.
    ASSERT_TRUE(out.result) << out.result.error().text();
    EXPECT_TRUE(out.answer.problems.empty()) << ::testing::PrintToString(out.answer.problems);
    ASSERT_TRUE(out.answer.start);
    EXPECT_EQ(out.answer.start->StatusCode, c.reply.status);
    EXPECT_EQ(out.answer.start->ContentType, base::headerValue(c.reply.headers, "Content-Type"));
    EXPECT_EQ(out.answer.body, c.reply.pieces.front());
    // An empty body must give no chunk at all, not one chunk of zero bytes.
    EXPECT_EQ(out.answer.pieceSizes.empty(), c.reply.pieces.front().empty());
    EXPECT_EQ(dumpUsage(out.answer.end), c.usage);
  }
}

TEST_F(ManagedExecutorTest, RefusedRequestsSendNothingAndNeverReachTheEngine) {
  struct Case {
    const char* name;
    std::string body;
    // Applied to the message after sealing, so the payload no longer agrees with its envelope. An
    // empty function leaves the message alone, and the refusal then comes from the body itself.
    std::function<void(protocol::Message&)> change;
    std::string error;
  } cases[] = {
      {"no payload", R"({})", [](protocol::Message& m) { m.Request->EncryptedPayload.reset(); },
       "managed executor requires an encrypted request"},
      {"no request", R"({})", [](protocol::Message& m) { m.Request.reset(); },
       "managed executor requires an encrypted request"},
      {"connected identity", R"({})",
       [](protocol::Message& m) {
         m.Request->SecurityLevel = "unshielded";
         m.Request->ExecutionVariant = "connected_endpoint";
       },
       "managed executor: execution identity unshielded/connected_endpoint does not match executor "
       "shielded/native_managed"},
      {"additional data one byte off", R"({})",
       [](protocol::Message& m) { m.Request->EncryptedPayload->AdditionalData.back() ^= 1; },
       "encrypted request metadata is invalid"},
      {"envelope field changed", R"({})", [](protocol::Message& m) { m.Request->DeadlineUnixMS += 1; },
       "encrypted request metadata is invalid"},
      {"ciphertext changed", R"({})",
       [](protocol::Message& m) { m.Request->EncryptedPayload->Ciphertext.front() ^= 1; },
       "encrypted request could not be opened"},
      {"tools not granted", R"({"tools":[{"type":"function"}]})", nullptr,
       "request requires an unsupported capability"},
      {"tools not an array", R"({"tools":"all"})", nullptr, "request requires an unsupported capability"},
      {"null body", "null", nullptr, "decode request payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealedExchange exchange = seal(c.body);
    // Changing the deadline alone gives the same error as changing the additional data, which
    // shows that the envelope is bound to what was sealed. A changed ciphertext passes that
    // comparison and fails only on opening.
    if (c.change) c.change(exchange.message);
    Outcome out = run(exchange);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text(), c.error);
    // A refusal comes back as the result alone; not even a start message may go out before the
    // checks are through.
    EXPECT_EQ(out.messages, 0u);
  }
  // The count covers the whole table, so a single request that slipped through in one of the cases
  // would show here.
  EXPECT_EQ(server_->chatRequestCount(), 0u);

  // Streaming is refused when the model does not offer it, and passes when it does.
  executor_ = make(server_->baseURL(), {"chat"});
  // The request is sealed inside the call and therefore to the executor just made. Its capability
  // list lacks streaming, so the stream flag alone causes the refusal.
  Outcome refused = run(seal(R"({"stream":true})"));
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().text(), "request requires an unsupported capability");
  EXPECT_EQ(server_->chatRequestCount(), 0u);
  executor_ = make(server_->baseURL(), {"chat", "streaming"});
  EXPECT_TRUE(run(seal(R"({"stream":true})")).result);
  EXPECT_EQ(server_->chatRequestCount(), 1u);
}

TEST_F(ManagedExecutorTest, TransportAndReadFailures) {
  // Nothing listens on the port: no message at all.
  const uint16_t deadPort = [] { return testing::HttpServer::create().value()->port(); }();
  executor_ = make("http://127.0.0.1:" + std::to_string(deadPort) + "/v1");
  Outcome unreachable = run(seal(R"({})"));
  ASSERT_FALSE(unreachable.result);
  EXPECT_EQ(unreachable.result.error().text(), "local backend request failed");
  // A dead backend must not look like a cancelled or expired request, which callers tell apart by
  // this property of the error.
  EXPECT_FALSE(unreachable.result.error().isContextEnd());
  EXPECT_EQ(unreachable.messages, 0u);

  // The engine closes the connection in the middle of its body: start and what was read went out.
  executor_ = make(server_->baseURL());
  // The header promises 1,000 bytes but only 22 are sent before the connection is cut. The relay
  // therefore has to notice the short body and not take the close for a normal end.
  server_->setChatHandler([](const FakeChatRequest&) {
    FakeReply r = FakeReply::body(200, "text/event-stream", "data: {\"choices\":[]}\n\n");
    r.headers.emplace_back("Content-Length", "1000");
    r.after = FakeReply::After::kCut;
    return r;
  });
  Outcome cut = run(seal(R"({})"));
  ASSERT_FALSE(cut.result);
  EXPECT_EQ(cut.result.error().text(), "local backend response failed");
  ASSERT_TRUE(cut.answer.start);
  EXPECT_EQ(cut.answer.body, "data: {\"choices\":[]}\n\n");
  // Without an end message the receiver can tell that the answer is incomplete, although the
  // pieces it did get are in order and open correctly.
  EXPECT_FALSE(cut.answer.end);
  EXPECT_TRUE(cut.answer.problems.empty()) << ::testing::PrintToString(cut.answer.problems);
}

TEST_F(ManagedExecutorTest, SinkFailuresAreReturnedAsTheyAre) {
  server_->setChatHandler(
      [](const FakeChatRequest&) { return FakeReply::json(200, std::string(40000, 'a')); });
  // 40,000 bytes do not fit in one piece of 32,768, so at least two chunks follow the start and
  // index 2 still falls within the body.
  for (size_t failAt : {0u, 1u, 2u, 3u}) {  // start, first chunk, second chunk, end
    SCOPED_TRACE(failAt);
    MessageRecorder recorder;
    recorder.failAt(failAt);
    Outcome out = run(seal(R"({})"), Mode::kLines, &recorder);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text(), "sink closed");
    // Exactly the messages before the failing one are recorded, so the relay sent nothing more
    // once the sink had refused.
    EXPECT_EQ(out.messages, failAt);
  }
}

TEST_F(ManagedExecutorTest, CancellingTheContextAbortsTheEngineCall) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;
    // Also tells the loop below how far to let the run get: nothing can go out before the headers,
    // while the stalled body has already produced a start and one chunk.
    size_t messagesBeforeCancel;
  } cases[] = {
      {"stalled before its headers",
       [] {
         FakeReply r = FakeReply::json(200, "{}");
         // Far longer than the 20 seconds the test is ready to wait, so it is the cancel that ends
         // the call and not a late reply.
         r.delayBeforeHeaders = std::chrono::minutes(5);
         return r;
       }(),
       "local backend request failed", 0},
      {"stalled in its body",
       [] {
         FakeReply r = FakeReply::events({R"({"choices":[]})"}, false);
         r.after = FakeReply::After::kStall;
         return r;
       }(),
       "local backend response failed", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases may have left abandoned replies on the same server, so the check at the end
    // asks for one more than this.
    const size_t abandoned = server_->abandonedReplies();
    server_->setChatHandler([&](const FakeChatRequest&) { return c.reply; });
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    MessageRecorder recorder;
    SealedExchange exchange = seal(R"({"messages":[]})");
    base::Status result;
    // The run blocks until it is finished, so it needs its own thread while this one watches and
    // cancels. The thread holds its own copy of the context.
    std::thread task(
        [&, ctx = ctx] { result = testing::runOnLoop(*executor_, exchange.message, recorder.sink(), ctx); });
    const auto until = std::chrono::steady_clock::now() + kWait;
    // Both conditions are needed. In the first case the expected count is 0 and holds at once, so
    // the request count does the waiting; in the second the server has already counted a request
    // from the first case, so the messages do.
    while (recorder.messages().size() < c.messagesBeforeCancel || server_->chatRequestCount() == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
    // The thread writes result, so it may be read only after the join.
    task.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_TRUE(result.error().isCanceled()) << "the worker tells a cancelled request by its chain";
    // Returning an error is not enough: the connection must be closed as well, or the engine would
    // go on generating for nobody.
    EXPECT_TRUE(server_->waitAbandoned(abandoned + 1, kWait)) << "the engine never saw the connection close";
    // The count has not moved since the cancel, so neither a further chunk nor an end message
    // followed it.
    EXPECT_EQ(recorder.messages().size(), c.messagesBeforeCancel);
  }
}

TEST(ManagedExecutorConstruction, CheckedURLKeyAndReadiness) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"  ", "managed backend URL is required"},
      {"https://127.0.0.1:8080/v1", "backend URL must use http"},
      {"http://10.0.0.1:8080/v1", "backend URL host must be localhost or a loopback IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ManagedBackendExecutorConfig config;
    config.BackendURL = c.url;
    auto made = newManagedBackendExecutor(config);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.error);
  }

  testing::FakeOpenAIOptions options;
  options.apiKey = "engine-key";
  auto server = FakeOpenAIServer::create(options).value();
  ManagedBackendExecutorConfig config;
  // The leading space and the two trailing slashes must both vanish, leaving the server's own base
  // URL.
  config.BackendURL = " " + server->baseURL() + "//";
  config.BackendAPIKey = "engine-key";
  auto first = newManagedBackendExecutor(config).value();
  // The same settings give a second executor with a different public key, so the key pair belongs
  // to the executor and does not derive from its configuration.
  auto second = newManagedBackendExecutor(config).value();
  EXPECT_EQ(first->config().BackendURL, server->baseURL());
  EXPECT_EQ(first->PublicKey().size(), 65u);
  EXPECT_NE(first->PublicKey(), second->PublicKey());
  EXPECT_TRUE(first->Ready(base::Context::background()));
  EXPECT_TRUE(first->Close());

  // Construction never contacts the engine, so a wrong key still yields an executor; the refusal
  // shows only when Ready asks the engine.
  config.BackendAPIKey = "wrong";
  auto locked = newManagedBackendExecutor(config).value();
  auto ready = locked->Ready(base::Context::background());
  ASSERT_FALSE(ready);
  EXPECT_TRUE(ready.error().text().starts_with("backend health checks failed: ")) << ready.error().text();
}

}  // namespace
}  // namespace tovrel::provider
