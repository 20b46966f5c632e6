/*
 * Runs the connected executor against a fake OpenAI-compatible server and checks both ends: what
 * the server was sent and what the worker's sink received. Each request is sealed to the
 * executor's public key, executed on a loop and recorded, so the tests read the answer as the
 * requesting side would. The cases cover relayed answers, refusals before the engine call,
 * failures during it, and construction with readiness.
 */
#include "agent/internal/provider/worker/connected_executor.h"

#include <gtest/gtest.h>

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

// Each test gets its own server, so the request counts start at zero. The server accepts
// "person-key" alone.
class ConnectedExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeOpenAIOptions options;
    options.apiKey = "person-key";
    server_ = FakeOpenAIServer::create(options).value();
  }

  // Executors count as verified by default, so no probe adds to the server's requests. Only chat
  // and streaming are offered, which the refusal of tools relies on.
  std::unique_ptr<ConnectedEndpointExecutor> make(const std::string& key, bool verified = true,
                                                  const std::string& url = "") {
    auto made = newConnectedEndpointExecutor(url.empty() ? server_->baseURL() : url, key, "their-model",
                                             {"chat", "streaming"}, verified);
    EXPECT_TRUE(made) << made.error().text();
    return made ? std::move(*made) : nullptr;
  }

  using Outcome = testing::ExecutedRequest;

  // The level and variant default to the executor's own; a test passes others to seal a request
  // meant for a different executor.
  Outcome run(ConnectedEndpointExecutor& executor, const std::string& body,
              std::string_view security = protocol::kSecurityUnshielded,
              std::string_view variant = protocol::kVariantConnectedEndpoint) {
    SealedExchange exchange = SealedExchange::create(executor.PublicKey(), "req-7", body,
                                                     std::string(security), std::string(variant))
                                  .value();
    MessageRecorder recorder;
    return testing::executeSealed(executor, exchange, recorder);
  }

  std::unique_ptr<FakeOpenAIServer> server_;
};

// The relay does not judge the HTTP status: a 401 travels like a 200, with start, body and end,
// and the result is still a success.
TEST_F(ConnectedExecutorTest, RelaysTheEndpointsAnswerWhateverItsStatus) {
  auto executor = make("person-key");
  Outcome ok =
      run(*executor, R"({"model":"gpt-x","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(ok.result) << ok.result.error().text();
  EXPECT_TRUE(ok.answer.problems.empty()) << ::testing::PrintToString(ok.answer.problems);
  EXPECT_EQ(ok.answer.start->StatusCode, 200);
  EXPECT_EQ(ok.answer.start->ContentType, "text/event-stream");
  EXPECT_TRUE(ok.answer.body.ends_with("data: [DONE]\n\n"));
  // Compared as compact JSON, so the order of the members counts too; 12 prompt and 30 completion
  // tokens make 42.
  EXPECT_EQ(base::json::dump(ok.answer.end->Usage),
            R"({"prompt_tokens":12,"completion_tokens":30,"total_tokens":42})");
  const FakeChatRequest sent = server_->chatRequests().back();
  // The client asked for "gpt-x", but the endpoint sees the configured name.
  EXPECT_EQ(sent.body["model"], "their-model");
  EXPECT_EQ(sent.http.header("Authorization"), "Bearer person-key");

  // A wrong key is the endpoint's answer, not a failure; a blank key sends no header at all.
  auto blank = make("   ");
  Outcome refused = run(*blank, R"({"messages":[]})");
  ASSERT_TRUE(refused.result) << refused.result.error().text();
  EXPECT_EQ(refused.answer.start->StatusCode, 401);
  EXPECT_NE(refused.answer.body.find("Invalid API Key"), std::string::npos);
  EXPECT_TRUE(refused.answer.end);
  EXPECT_EQ(server_->chatRequests().back().http.header("Authorization"), "");
}

// The cases follow a request's path: refused before the engine call, cut off in the middle of an
// answer, then never connected. Each stage has its own text.
TEST_F(ConnectedExecutorTest, FailuresCarryTheConnectedTexts) {
  auto executor = make("person-key");
  // The body is acceptable in itself, so the identity alone causes the refusal.
  Outcome managed = run(*executor, "{}", protocol::kSecurityShielded, protocol::kVariantNativeManaged);
  ASSERT_FALSE(managed.result);
  EXPECT_EQ(managed.result.error().text(),
            "connected endpoint executor: execution identity shielded/native_managed does not match executor "
            "unshielded/connected_endpoint");
  Outcome tools = run(*executor, R"({"tools":[{"type":"function"}]})");
  ASSERT_FALSE(tools.result);
  EXPECT_EQ(tools.result.error().text(), "request requires an unsupported capability");
  // Neither refusal reached the server, which shows that the checks come before the engine call.
  EXPECT_EQ(server_->chatRequestCount(), 0u);

  // Built by hand, because a SealedExchange would put in the encrypted payload that has to be
  // absent here.
  protocol::Message bare;
  bare.Type = protocol::msgtype::kRunRequest;
  bare.RequestID = "req-7";
  MessageRecorder recorder;
  auto none = testing::runOnLoop(*executor, bare, recorder.sink());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "connected endpoint executor requires an encrypted request");

  server_->setChatHandler([](const FakeChatRequest&) {
    FakeReply r = FakeReply::json(200, R"({"choices":)");
    // The reply promises 500 bytes but is cut after 11. The headers have arrived by then, so the
    // response text applies and not the request text.
    r.headers.emplace_back("Content-Length", "500");
    r.after = FakeReply::After::kCut;
    return r;
  });
  Outcome cut = run(*executor, "{}");
  ASSERT_FALSE(cut.result);
  EXPECT_EQ(cut.result.error().text(), "connected backend response failed");
  // What was read before the cut is still sealed and sent, although the request then fails.
  EXPECT_EQ(cut.answer.body, R"({"choices":)");

  // The temporary server gets a port and is destroyed as the lambda returns, which leaves a port
  // that nothing of the test listens on.
  const uint16_t dead = [] { return testing::HttpServer::create().value()->port(); }();
  auto gone = make("person-key", true, "http://127.0.0.1:" + std::to_string(dead) + "/v1");
  Outcome unreachable = run(*gone, "{}");
  ASSERT_FALSE(unreachable.result);
  EXPECT_EQ(unreachable.result.error().text(), "connected backend request failed");
  // Without answer headers there is no status to report, so not even response_start was sent.
  EXPECT_EQ(unreachable.messages, 0u);
}

// Each bad row breaks one rule, so its error shows which check refused it. A model with a leading
// space is refused, not trimmed.
TEST_F(ConnectedExecutorTest, ConstructionAndReadiness) {
  struct Case {
    std::string url;
    std::string model;
    std::string error;
  } cases[] = {
      {"", "m", "backend URL must use http"},
      {"http://127.0.0.1:1/v2", "m", "backend URL path must be /v1"},
      {"http://127.0.0.1:1/v1", "", "connected endpoint backend model is required"},
      {"http://127.0.0.1:1/v1", " m", "connected endpoint backend model is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + "|" + c.model);
    auto made = newConnectedEndpointExecutor(c.url, "", c.model, {}, true);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.error);
  }

  auto slashed = make("person-key", true, server_->baseURL() + "/");
  EXPECT_EQ(slashed->config().BackendURL, server_->baseURL());
  EXPECT_EQ(slashed->PublicKey().size(), 65u);

  // Verified by the agent: ready without a request. Otherwise the endpoint is probed first.
  EXPECT_TRUE(make("person-key", true)->Ready(base::Context::background()));
  // This has to come before the probing executors, as the server's count covers the whole test.
  EXPECT_EQ(server_->http().requestCount(), 0u);
  EXPECT_TRUE(make("person-key", false)->Ready(base::Context::background()));
  EXPECT_GT(server_->chatRequestCount(), 0u);
  // A wrong key shows only because this executor probes; a verified one would report ready without
  // trying it.
  auto failing = make("wrong-key", false)->Ready(base::Context::background());
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "backend chat probe failed: backend chat returned HTTP 401");
}

}  // namespace
}  // namespace tovrel::provider
