/*
 * Tests the runner's settings check and its session with a gateway, from the hello to the close. A
 * harness plays the gateway and the executor, and the JSON body of a request steers what the fake
 * executor does with it. The session tests start the runner, bring its session through admission,
 * send requests, and compare the answers with the status snapshot and the log. The runner works at
 * the same time as the test, so states still on their way are waited for, with waitStatus or the
 * executor's waitStarted and waitEnded. Snapshot is read directly only after such a wait or after
 * the run's result is in.
 */
#include "agent/internal/provider/gateway/runner.h"

#include <gtest/gtest.h>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/gateway/runner_test_harness.h"

namespace tovrel::provider {
namespace {

using namespace testhelp;
using protocol::Message;

// Every case breaks a config that would otherwise pass, and the exact error text shows which check
// refused it.
TEST(NewRunner, RefusesIncompleteOrOversizedSettings) {
  RunnerHarness h;
  auto connected = FakeExecutor::create("unshielded", "connected_endpoint").value();
  // The fake itself accepts this pair, as value() needs a result here, so the refusal of the mixed
  // identity has to come from NewRunner.
  auto mismatched = FakeExecutor::create("shielded", "connected_endpoint").value();
  struct Case {
    const char* name;
    std::function<void(RunnerConfig&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"blank url", [](RunnerConfig& c) { c.GatewayURL = " \t"; }, "gateway URL is required"},
      {"blank token", [](RunnerConfig& c) { c.ProviderToken = ""; }, "provider token is required"},
      {"blank node", [](RunnerConfig& c) { c.NodeID = " "; }, "node ID is required"},
      {"blank model", [](RunnerConfig& c) { c.ModelID = ""; }, "model ID is required"},
      {"no executor", [](RunnerConfig& c) { c.Executor = nullptr; },
       "typed execution environment is required"},
      {"mixed identity", [&](RunnerConfig& c) { c.Executor = mismatched; },
       "execution environment: unsupported execution identity \"shielded\"/\"connected_endpoint\""},
      {"endpoint without alias",
       [&](RunnerConfig& c) {
         // A valid context size is set along with the endpoint so that the alias is the one thing
         // left to refuse.
         c.Executor = connected;
         c.ContextSize = 4096;
       },
       "connected endpoint requires a valid personal alias"},
      {"endpoint without context",
       [&](RunnerConfig& c) {
         // The reverse of the case before: the alias is valid, so the check gets as far as the
         // context size, which the harness config leaves unfit for an endpoint.
         c.Executor = connected;
         c.PersonalAlias = "my/coder";
       },
       "connected endpoint requires a valid context size"},
      {"private bad alias", [](RunnerConfig& c) { c.PersonalAlias = "my/Coder"; },
       "a private model requires a valid personal alias"},
      {"private context too big",
       [](RunnerConfig& c) {
         // The alias must be valid here, or its own error could answer in place of the one for the
         // size.
         c.PersonalAlias = "my/coder";
         c.ContextSize = 1'000'001;
       },
       "a private model requires a valid context size"},
      {"node id too long", [](RunnerConfig& c) { c.NodeID = std::string(129, 'n'); },
       "runner identity exceeds protocol limits"},
      {"model id too long", [](RunnerConfig& c) { c.ModelID = std::string(161, 'm'); },
       "runner identity exceeds protocol limits"},
      {"display name too long", [](RunnerConfig& c) { c.DisplayName = std::string(257, 'd'); },
       "runner identity exceeds protocol limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is taken anew for each case, so a change made by one case does not carry over into
    // the next.
    auto config = h.config();
    c.change(config);
    auto r = NewRunner(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A shielded offer for everyone needs no context size; an endpoint with alias and size passes.
  auto ok = h.config();
  ok.ContextSize = 0;
  EXPECT_TRUE(NewRunner(ok));
  // The config that just passed with context size 0 is reused: changing the executor to the
  // endpoint is what makes an alias and a size necessary.
  ok.Executor = connected;
  ok.PersonalAlias = "my/coder";
  ok.ContextSize = 8192;
  EXPECT_TRUE(NewRunner(ok));
}

TEST(Runner, HelloCarriesTheOfferAndTheTokenOnlyInTheHeader) {
  RunnerHarness h;
  auto config = h.config();
  // Blank settings are filled in before the hello goes out: the empty version arrives as "dev",
  // concurrency 0 as 1, both for the node and in its offer, and the empty capability list as
  // "chat" and "streaming".
  config.RunnerVersion = "";
  config.MaxConcurrency = 0;
  config.Capabilities = {};
  config.BackendSHA256 = "beef";
  h.start(config);
  auto s = h.gateway->nextSession().value();
  EXPECT_EQ(s->headers().at("authorization"), std::string("Bearer ") + kToken);
  ASSERT_TRUE(s->hello());
  const auto& hello = *s->hello();
  EXPECT_EQ(hello.NodeID, "node_1");
  EXPECT_EQ(hello.DeviceName, "test-box");
  EXPECT_EQ(hello.RunnerVersion, "dev");
  EXPECT_EQ(hello.ProtocolVersion, 2);
  EXPECT_EQ(hello.MaxConcurrency, 1);
  EXPECT_EQ(hello.SecurityLevel, "shielded");
  EXPECT_EQ(hello.ExecutionVariant, "native_managed");
  ASSERT_TRUE(hello.PayloadEncryption);
  EXPECT_EQ(hello.PayloadEncryption->Scheme, protocol::kPayloadScheme);
  // The key offered to the gateway must be the executor's own, since requests are sealed to it.
  EXPECT_EQ(hello.PayloadEncryption->PublicKey, h.executor->PublicKey());
  EXPECT_EQ(hello.ResponseEncryption, protocol::kPayloadScheme);
  ASSERT_EQ(hello.Offers.size(), 1u);
  const auto& offer = hello.Offers[0];
  EXPECT_EQ(offer.ModelID, kModel);
  EXPECT_EQ(offer.DisplayName, kModel);
  EXPECT_EQ(offer.BackendSHA256, "beef");
  EXPECT_EQ(offer.BackendTreeSHA256, "feedface");
  EXPECT_EQ(offer.RuntimeManifestSHA256, "feedface");
  EXPECT_EQ(offer.Capabilities, (std::vector<std::string>{"chat", "streaming"}));
  EXPECT_EQ(offer.MaxConcurrency, 1);
  EXPECT_TRUE(hello.Validate());

  // The welcome is still held back at this point, which makes the connecting phase observable.
  // Sent any earlier, it could move the status on before the wait looked.
  EXPECT_TRUE(h.waitStatus([](const RunnerStatus& st) { return st.Gateway == GatewayPhase::kConnecting; }));
  ASSERT_TRUE(s->sendWelcome());
  // The welcome alone gives a connected gateway with admission pending. Ready needs the admission
  // message that names the model, so code that waits for a usable provider must look at Admission
  // and not just at Gateway.
  EXPECT_TRUE(h.waitStatus([](const RunnerStatus& st) {
    return st.Gateway == GatewayPhase::kConnected && st.Admission == AdmissionPhase::kPending;
  }));
  ASSERT_TRUE(s->sendAdmission({kModel}));
  EXPECT_TRUE(h.waitStatus([](const RunnerStatus& st) { return st.Admission == AdmissionPhase::kReady; }));
  // The line follows the status change.
  EXPECT_TRUE(h.waitStatus([&](const RunnerStatus&) {
    return !h.log.lines("provider online after gateway admission probe").empty();
  }));
  auto online = h.log.lines("provider online after gateway admission probe");
  // The wait above shows that there is at least one such line; the count shows that it was not
  // logged twice.
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0]["model_id"], kModel);
  EXPECT_EQ(online[0]["verified_models"], base::json::Json::array({kModel}));

  // Heartbeats start one interval after the welcome and are recorded in the status.
  auto hb = s->waitHeartbeat();
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->ActiveRequests, 0);
  EXPECT_FALSE(hb->Draining);
  EXPECT_TRUE(h.waitStatus([](const RunnerStatus& st) { return st.LastHeartbeatAt.has_value(); }));

  h.stop();
  // The search comes after the stop so that lines logged while shutting down are covered as well.
  EXPECT_EQ(h.log.text().find(kToken), std::string::npos);
}

TEST(Runner, ServesSealedAnswersAndCountsThem) {
  RunnerHarness h;
  h.start();
  auto s = h.admit();
  // An echo of the body, then an answer of several 32 KiB pieces.
  ASSERT_TRUE(s->sendRunRequest("r1", R"({"mode":"echo","messages":[]})"));
  auto echo = s->waitResponse("r1");
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->problems.empty()) << base::join(echo->problems, "; ");
  ASSERT_TRUE(echo->start);
  EXPECT_EQ(echo->start->StatusCode, 200);
  EXPECT_EQ(echo->body, R"({"mode":"echo","messages":[]})");
  ASSERT_TRUE(echo->end);
  EXPECT_EQ(base::json::dump(echo->end->Usage), R"({"total_tokens":1})");

  // The deadline lies 60 seconds ahead, which shows that a request with time left is served like
  // one that names no deadline.
  ASSERT_TRUE(s->sendRunRequest("r2", R"({"answer_bytes":100000})", due(nowMs() + 60'000)));
  auto big = s->waitResponse("r2");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->problems.empty()) << base::join(big->problems, "; ");
  // 100000 bytes in pieces of 32768 make three full pieces (98304 bytes) and a last one of 1696.
  EXPECT_EQ(big->chunks, 4u);
  EXPECT_EQ(big->body, std::string(100000, 'x'));

  // The same answer handed over as ready texts goes out as they are.
  ASSERT_TRUE(s->sendRunRequest("r3", R"({"answer_bytes":100000,"encoded":true})"));
  auto ready = s->waitResponse("r3");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->problems.empty()) << base::join(ready->problems, "; ");
  EXPECT_EQ(ready->start->StatusCode, 200);
  // Ready texts must give the same four pieces and the same body as r2, so the gateway cannot tell
  // the two ways of relaying apart.
  EXPECT_EQ(ready->chunks, 4u);
  EXPECT_EQ(ready->body, std::string(100000, 'x'));
  ASSERT_TRUE(ready->end);
  EXPECT_EQ(base::json::dump(ready->end->Usage), R"({"total_tokens":1})");

  // Having read the third answer does not prove that it has been counted yet, so the totals are
  // waited for.
  EXPECT_TRUE(h.waitStatus([](const RunnerStatus& st) {
    return st.RequestsServed == 3 && st.RequestsFailed == 0 && st.ActiveRequests == 0 && st.LastRequestAt;
  }));
}

// A gateway may send the next request as soon as it has read the last answer of the one before:
// the request's place is free by then, even while its executor call is still winding down.
TEST(Runner, APlaceIsFreeOnceItsLastAnswerIsSent) {
  RunnerHarness h;
  auto c = h.config();
  // With a single place, r2 can be accepted only if r1 has given its place back.
  c.MaxConcurrency = 1;
  h.start(std::move(c));
  auto s = h.admit();
  // The linger keeps the executor call of r1 going for a second after its answer, which is the
  // window this test is about.
  ASSERT_TRUE(s->sendRunRequest("r1", R"({"mode":"echo","linger_ms":1000})"));
  auto first = s->waitResponse("r1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->end);
  // Sent as soon as the end of r1 has been read. If the place were held until the executor call
  // returned, this request would fail with no_capacity.
  ASSERT_TRUE(s->sendRunRequest("r2", R"({"mode":"echo"})"));
  auto second = s->waitResponse("r2");
  ASSERT_TRUE(second);
  // The streamed text is evaluated only when the expectation fails, that is when failure is set,
  // so reading its Code is valid there.
  EXPECT_FALSE(second->failure) << second->failure->Code;
  EXPECT_TRUE(second->end);
}

// Each refusal goes out as request_failed with its code and retryable flag, in the order the
// checks are made; the running requests are not disturbed.
TEST(Runner, RefusesRunRequestsWithTheirCodes) {
  RunnerHarness h;
  h.start();
  auto s = h.admit();
  // An ASSERT in this lambda leaves the lambda and not the test, so after a failed check the test
  // goes on with its next step. A refusal must come without a response start, since the request
  // never began.
  auto expectRefusal = [&](const std::string& id, const std::string& code, bool retryable) {
    SCOPED_TRACE(id + " " + code);
    auto r = s->waitResponse(id);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->failure);
    EXPECT_FALSE(r->start);
    EXPECT_EQ(r->failure->Code, code);
    EXPECT_EQ(r->failure->Retryable, retryable);
  };

  ASSERT_TRUE(s->sendRunRequest("other", "{}", naming("model_b")));
  expectRefusal("other", "wrong_model_variant", false);
  ASSERT_TRUE(s->sendRunRequest("ident", "{}", asIdentity("unshielded", "connected_endpoint")));
  expectRefusal("ident", "wrong_execution_identity", false);
  // A deadline one millisecond in the past is enough for a refusal, although both slots are free.
  ASSERT_TRUE(s->sendRunRequest("late", "{}", due(nowMs() - 1)));
  expectRefusal("late", "deadline_expired", true);

  // Two held requests fill both slots; a repeated id and a third request are refused.
  ASSERT_TRUE(s->sendRunRequest("h1", R"({"mode":"hold"})"));
  // h1 must be running before its id is sent again; otherwise the repeat would not be certain to
  // meet a request in flight.
  ASSERT_TRUE(h.executor->waitStarted("h1", kWait));
  ASSERT_TRUE(s->sendRunRequest("h1", R"({"mode":"echo"})"));
  // The held h1 has sent no answer, so the failure that arrives under this id belongs to the
  // repeat.
  expectRefusal("h1", "duplicate_request", false);
  ASSERT_TRUE(s->sendRunRequest("h2", R"({"mode":"hold"})"));
  ASSERT_TRUE(h.executor->waitStarted("h2", kWait));
  ASSERT_TRUE(s->sendRunRequest("full", "{}"));
  expectRefusal("full", "no_capacity", true);
  // Refusing the repeated id must not end or replace the running request with the same id.
  EXPECT_EQ(h.executor->running(), (std::set<std::string>{"h1", "h2"}));
  EXPECT_TRUE(h.waitStatus([](const RunnerStatus& st) { return st.ActiveRequests == 2; }));

  // Draining refuses new requests (the model is still checked first) and shows in heartbeats.
  ASSERT_TRUE(s->sendDrain(true));
  ASSERT_TRUE(s->sendRunRequest("other2", "{}", naming("model_b")));
  expectRefusal("other2", "wrong_model_variant", false);
  ASSERT_TRUE(s->sendRunRequest("d1", "{}"));
  // h1 and h2 still fill both slots, so no_capacity would fit as well. Getting node_draining shows
  // that draining is checked before capacity.
  expectRefusal("d1", "node_draining", true);
  // Heartbeats sent before the drain took effect may still be queued with Draining false, so they
  // are read past until one reports it. The two held requests go on counting as active while the
  // node drains.
  for (;;) {
    auto hb = s->waitHeartbeat();
    ASSERT_TRUE(hb);
    if (hb->Draining) {
      EXPECT_EQ(hb->ActiveRequests, 2);
      break;
    }
  }
  ASSERT_TRUE(s->sendDrain(false));
  ASSERT_TRUE(s->sendCancel("h1"));
  ASSERT_TRUE(h.executor->waitEnded("h1", kWait));
  // Once h1's slot is free, a request without a deadline is served again.
  for (int i = 0;; ++i) {
    // The end of the executor call does not mean that the slot is free at that moment, so early
    // tries may still get no_capacity. Each try uses a new id to keep its answer apart from the
    // earlier refusals.
    std::string id = "again" + std::to_string(i);
    ASSERT_TRUE(s->sendRunRequest(id, R"({"mode":"echo"})"));
    auto r = s->waitResponse(id);
    ASSERT_TRUE(r);
    if (r->end) {
      // The answer can be complete before the executor call is over. Without this wait the id
      // could still be in the running set checked below.
      ASSERT_TRUE(h.executor->waitEnded(id, kWait));
      break;
    }
    ASSERT_TRUE(r->failure);
    EXPECT_EQ(r->failure->Code, "no_capacity");
    ASSERT_LT(i, 1000);
  }
  // Neither the drain nor the cancel of h1 may touch h2.
  EXPECT_EQ(h.executor->running(), (std::set<std::string>{"h2"}));
}

TEST(Runner, CancelStopsTheExecutorCallWithoutAnAnswer) {
  RunnerHarness h;
  auto config = h.config();
  // A single slot makes the next accepted request proof that the slot of h1 was given back.
  config.MaxConcurrency = 1;
  h.start(config);
  auto s = h.admit();
  ASSERT_TRUE(s->sendCancel("unknown"));  // changes nothing
  ASSERT_TRUE(s->sendRunRequest("h1", R"({"mode":"hold"})"));
  ASSERT_TRUE(h.executor->waitStarted("h1", kWait));
  ASSERT_TRUE(s->sendCancel("h1"));
  ASSERT_TRUE(h.executor->waitEnded("h1", kWait));
  EXPECT_EQ(h.executor->outcome("h1"), "context canceled");
  // The slot comes back only after the task ended, so a request_failed for h1 would have been
  // written before the next accepted request's answer.
  for (int i = 0;; ++i) {
    std::string id = "next" + std::to_string(i);
    ASSERT_TRUE(s->sendRunRequest(id, "{}"));
    auto r = s->waitResponse(id);
    ASSERT_TRUE(r);
    if (r->end) break;
    ASSERT_LT(i, 1000);
  }
  // No waiting time is needed: by the order explained above, a failure for h1 would already have
  // arrived.
  EXPECT_FALSE(s->waitResponse("h1", 0ms));
  // The one served request is the accepted "next" try. The cancelled h1 counts neither as served
  // nor as failed, and tries refused for lack of a slot do not count either.
  EXPECT_TRUE(
      h.waitStatus([](const RunnerStatus& st) { return st.ActiveRequests == 0 && st.RequestsServed == 1; }));
  EXPECT_EQ(h.runner->Snapshot().RequestsFailed, 0);
}

TEST(Runner, ExecutorOutcomesAndTheirCounts) {
  RunnerHarness h;
  h.start();
  auto s = h.admit();
  struct Case {
    const char* id;
    const char* body;
    // Time allowed from the moment of sending, in milliseconds; 0 means that no such time is set.
    int64_t deadlineFromNowMs;
    const char* code;
    bool retryable;
    // Running totals for the whole test, not for the single case, so the order of the cases
    // matters. Served stays at 1 after the first case while failed climbs from 0 to 6; a case
    // added in the middle shifts the numbers of those after it.
    int64_t served;
    int64_t failed;
  };
  const Case cases[] = {
      // The worker's own refusal is relayed and counts as served.
      {"refused", R"({"mode":"refuse"})", 0, "backend_busy", true, 1, 0},
      {"broken", R"({"mode":"fail"})", 0, "worker_error", true, 1, 1},
      {"slow", R"({"mode":"hold"})", 300, "worker_error", true, 1, 2},
      // What the executor relays must answer this request, as a record or as ready text.
      {"stray-id", R"({"mode":"stray","stray_id":"someone-else"})", 0, "worker_error", true, 1, 3},
      {"stray-id-text", R"({"mode":"stray","stray_id":"someone-else","encoded":true})", 0, "worker_error",
       true, 1, 4},
      {"stray-type", R"({"mode":"stray","stray_type":"heartbeat"})", 0, "worker_error", true, 1, 5},
      {"stray-type-text", R"({"mode":"stray","stray_type":"run_request","encoded":true})", 0, "worker_error",
       true, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The relative time becomes an absolute one only here, so "slow" gets its full 300 ms however
    // long the cases before it took. A 0 is passed on as 0 and not as the current time.
    ASSERT_TRUE(
        s->sendRunRequest(c.id, c.body, due(c.deadlineFromNowMs ? nowMs() + c.deadlineFromNowMs : 0)));
    auto r = s->waitResponse(c.id);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->failure);
    EXPECT_EQ(r->failure->Code, c.code);
    EXPECT_EQ(r->failure->Retryable, c.retryable);
    // Waiting for the totals before the next request goes out keeps one case's count from mixing
    // with the next one's.
    EXPECT_TRUE(h.waitStatus([&](const RunnerStatus& st) {
      return st.RequestsServed == c.served && st.RequestsFailed == c.failed && st.ActiveRequests == 0;
    }));
  }
  // The stray messages were refused before they were written.
  EXPECT_FALSE(s->waitResponse("someone-else", std::chrono::milliseconds(300)));
  // The warning follows the count.
  EXPECT_TRUE(h.waitStatus(
      [&](const RunnerStatus&) { return h.log.lines("shielded worker request failed").size() == 6; }));
  auto warned = h.log.lines("shielded worker request failed");
  // Seven cases give six warnings: the worker's own refusal is a served answer and logs none, so
  // the first line belongs to "broken".
  ASSERT_EQ(warned.size(), 6u);
  EXPECT_EQ(warned[0]["request_id"], "broken");
  EXPECT_EQ(warned[0]["error"], "fake engine call failed");
  // The held call of "slow" never finishes by itself; its deadline ends it, and that shows as a
  // worker failure rather than as deadline_expired, which is for requests already late on arrival.
  EXPECT_EQ(warned[1]["error"], "context deadline exceeded");
  EXPECT_EQ(warned[2]["error"], R"(executor relayed a message for request "someone-else" as "stray-id")");
  EXPECT_EQ(warned[3]["error"],
            R"(executor relayed a message for request "someone-else" as "stray-id-text")");
  EXPECT_EQ(warned[4]["error"], R"(executor relayed disallowed message type "heartbeat")");
  EXPECT_EQ(warned[5]["error"], R"(executor relayed disallowed message type "run_request")");
}

TEST(Runner, StopSendsNormalCloseAndClosesTheExecutorOnce) {
  RunnerHarness h;
  h.start();
  auto s = h.admit();
  ASSERT_TRUE(s->sendRunRequest("h1", R"({"mode":"hold"})"));
  // The stop has to find a request in flight, so the test waits until the executor holds it.
  ASSERT_TRUE(h.executor->waitStarted("h1", kWait));
  h.cancel();
  auto result = h.waitResult();
  ASSERT_TRUE(result);
  // Two layers are checked in turn: first that a result arrived in time, then that the run itself
  // ended without an error. The close below is unpacked in the same way.
  EXPECT_TRUE(*result) << result->error().text();
  auto closed = s->waitClosed();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(*closed);
  // 1000 is the WebSocket status for a normal closure.
  EXPECT_EQ((*closed)->code, 1000);
  EXPECT_EQ((*closed)->reason, "provider stopping");
  auto st = h.runner->Snapshot();
  // These values match what markDisconnected leaves for an empty code: disconnected, admission
  // back to not requested, and no error code.
  EXPECT_EQ(st.Gateway, GatewayPhase::kDisconnected);
  EXPECT_EQ(st.Admission, AdmissionPhase::kNotRequested);
  EXPECT_EQ(st.LastErrorCode, "");
  EXPECT_EQ(st.ActiveRequests, 0);
  EXPECT_EQ(h.executor->outcome("h1"), "context canceled");
  EXPECT_EQ(h.executor->closeCalls(), 1);
}

// A run that fails (its engine died) answers its requests in flight before the session closes:
// each gets its request_failed, then the gateway gets the close a stop sends, and Run returns the
// failure. Only the first failure counts.
TEST(Runner, AFailureAnswersTheRequestsInFlightThenCloses) {
  RunnerHarness h;
  h.start();
  auto s = h.admit();
  for (const char* id : {"h1", "h2"}) {
    ASSERT_TRUE(s->sendRunRequest(id, R"({"mode":"hold"})"));
    // Both requests must be with the executor before the failure, or one of them might not be in
    // flight when it strikes.
    ASSERT_TRUE(h.executor->waitStarted(id, kWait));
  }
  h.runner->Fail(base::Error("llama-server exited while serving: signal: killed"));
  // This second failure must not replace the first, which is the one Run has to return.
  h.runner->Fail(base::Error("a later failure"));
  auto result = h.waitResult();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "llama-server exited while serving: signal: killed");
  auto closed = s->waitClosed();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(*closed);
  EXPECT_EQ((*closed)->code, 1000);
  EXPECT_EQ((*closed)->reason, "provider stopping");
  // Nothing is read after a close frame: what arrived came before it.
  for (const char* id : {"h1", "h2"}) {
    SCOPED_TRACE(id);
    auto r = s->waitResponse(id);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->failure);
    EXPECT_EQ(r->failure->Code, "worker_error");
    // The gateway gets this general text; the real cause appears only in the log line and in the
    // result of Run.
    EXPECT_EQ(r->failure->Message, "shielded worker could not complete the request");
    EXPECT_TRUE(r->failure->Retryable);
  }
  auto st = h.runner->Snapshot();
  EXPECT_EQ(st.Gateway, GatewayPhase::kDisconnected);
  // Unlike requests ended by a cancel, those ended by a failure count as failed.
  EXPECT_EQ(st.RequestsFailed, 2);
  EXPECT_EQ(st.ActiveRequests, 0);
  auto warned = h.log.lines("shielded worker request failed");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["error"], "llama-server exited while serving: signal: killed");
  EXPECT_EQ(h.executor->closeCalls(), 1);
}

// A failure before the run begins ends it at once; one after a stop changes nothing.
TEST(Runner, AFailureBeforeTheRunOrAfterItsStop) {
  {
    RunnerHarness h;
    auto runner = NewRunner(h.config()).value();
    runner->Fail(base::Error("engine gone"));
    // Run is called directly on the test's thread with a context that is never cancelled, so it
    // returns here only because the earlier failure was kept.
    auto result = runner->Run(base::Context::background());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "engine gone");
    EXPECT_EQ(h.gateway->connectionAttempts(), 0);
  }
  RunnerHarness h;
  h.start();
  auto s = h.admit();
  h.cancel();
  // The order is the point: the cancel comes first, so the run is already stopping and must still
  // end without an error.
  h.runner->Fail(base::Error("too late"));
  auto result = h.waitResult();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().text();
}

TEST(Runner, ExecutorNotReadyEndsTheRunBeforeDialling) {
  RunnerHarness h;
  // Set before the start so that the runner meets it at its first readiness check.
  h.executor->setReadyError("engine still loading");
  h.start();
  auto result = h.waitResult();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text(), "backend is not ready: engine still loading");
  EXPECT_EQ(h.gateway->connectionAttempts(), 0);
  // The executor is closed exactly once even when the run ends before any connection, just as
  // after a full session.
  EXPECT_EQ(h.executor->closeCalls(), 1);
}

}  // namespace
}  // namespace tovrel::provider
