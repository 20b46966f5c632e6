/*
 * Drives serveWorkerProcess for both worker kinds through real pipes, with a scripted executor
 * instead of an engine, and checks the line protocol from bootstrap to exit. A test writes lines
 * to the input pipe; the worker's thread builds its executor through the factory, says hello and
 * hands each run request to the script, whose answers come back on the output pipe. The script
 * also records what happened to each request under a mutex, and tests wait on that record instead
 * of sleeping. The order matters: bootstrap first, then the hello, then requests, and the output
 * is drained only after the worker has returned.
 */
#include "agent/internal/provider/worker/worker_main.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/protocol/test_messages.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
namespace msgtype = protocol::msgtype;

// Upper limit for each single wait; a passing test does not normally come near it.
constexpr auto kWait = 20s;

// Acts on the request id's prefix, on the worker's loop: "ok" answers response_start, a chunk (as
// a line) and response_end, "hold" waits for its cancellation and ends with its cause, "fail"
// fails as an engine call would.
class ScriptedExecutor : public WorkerExecutor {
 public:
  std::string PublicKey() const override { return protocol::testdata::pointBytes(); }
  // Counts the call before it may fail, so a test can tell a check that was skipped from one that
  // passed.
  base::Status Ready(const base::Context&) override {
    std::lock_guard lock(mu_);
    readyCalls_++;
    if (readyError_) return base::fail(*readyError_);
    return {};
  }
  // Requests other than "hold" finish inside this call, so done runs before the worker has stored
  // the returned request. That works because the worker's callback only queues the result and the
  // table entry is erased on a later settle.
  base::Result<std::unique_ptr<LoopRequest>> Start(base::HttpLoop&, Message message, const ResponseSink& sink,
                                                   const RelayOutput&, LoopDone done) override {
    const std::string& id = message.RequestID;
    note(id, "started");
    auto request = std::make_unique<Request>(*this, id, std::move(done));
    // Returned with its done callback unused: from here on only cancel can end it.
    if (base::hasPrefix(id, "hold")) return request;
    base::Status result;
    if (base::hasPrefix(id, "fail")) {
      // This text stays inside the worker: the agent is sent the role's own failure message
      // instead.
      result = base::fail("local backend request failed");
    } else {
      Message start;
      start.Type = std::string(msgtype::kResponseStart);
      start.RequestID = id;
      start.Start = protocol::ResponseStart{200, "application/json"};
      Message end;
      end.Type = std::string(msgtype::kResponseEnd);
      end.RequestID = id;
      end.End = protocol::ResponseEnd{};
      Message chunk = protocol::testdata::validMessage(msgtype::kResponseChunk);
      chunk.RequestID = id;
      // Each send goes out only if the one before it succeeded, and the first error becomes the
      // request's result.
      result = sink.send(start);
      // The bulk of an answer comes as chunk lines.
      if (result)
        result =
            sink.takesLines()
                ? sink.sendChunkLine(SharedResponse{msgtype::kResponseChunk, id, {}, chunk.Encode() + "\n"})
                : base::fail("no line sink");
      if (result) result = sink.send(end);
    }
    // Comes after the sends, so once "ended" is recorded the answer is already in the worker's
    // output queue, though perhaps not yet in the pipe.
    request->end(std::move(result));
    return request;
  }
  base::Status Close() override { return {}; }

  void setReadyError(std::string text) {
    std::lock_guard lock(mu_);
    readyError_ = std::move(text);
  }
  int readyCalls() const {
    std::lock_guard lock(mu_);
    return readyCalls_;
  }
  // What happened to a request, in order.
  std::vector<std::string> events(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = events_.find(id);
    return it == events_.end() ? std::vector<std::string>{} : it->second;
  }
  // Waits for at least n events, not exactly n, and returns false on timeout. Two events mean that
  // the request has started and ended.
  bool waitEvents(const std::string& id, size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return events_.contains(id) && events_.at(id).size() >= n; });
  }

 private:
  // One request; a cancelled one ends with the cause.
  class Request final : public LoopRequest {
   public:
    Request(ScriptedExecutor& owner, std::string id, LoopDone done)
        : owner_(owner), id_(std::move(id)), done_(std::move(done)) {}
    void end(base::Status result) {
      // A request ends at most once. An "ok" request that finished inside Start stays in the
      // worker's table until the next settle, and a cancel arriving then does nothing.
      if (!done_) return;
      owner_.note(id_, result ? "ended" : "ended: " + result.error().text());
      // The callback is moved out and the member cleared before the call, so a nested end or
      // cancel finds nothing left to call.
      LoopDone done = std::move(done_);
      done_ = nullptr;
      done(std::move(result));
    }
    // The worker passes a canceled error, which is recorded as "ended: context canceled" and which
    // its settle step leaves unanswered.
    void cancel(const base::Error& cause) override { end(base::fail(cause)); }
    // Nothing to resume, since this request never holds output back.
    void drained() override {}

   private:
    ScriptedExecutor& owner_;
    const std::string id_;
    // Empty once the request has ended.
    LoopDone done_;
  };

  // Runs on the worker's thread and wakes tests blocked in waitEvents.
  void note(const std::string& id, std::string what) {
    std::lock_guard lock(mu_);
    events_[id].push_back(std::move(what));
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int readyCalls_ = 0;                                      // guarded by mu_
  std::optional<std::string> readyError_;                   // guarded by mu_
  std::map<std::string, std::vector<std::string>> events_;  // guarded by mu_
};

// Read end first, write end second. The check is a non-fatal one because a fatal assertion needs a
// function returning void.
std::pair<base::UniqueFd, base::UniqueFd> makePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Encoded for the connected kind even when a managed worker reads it, so the line carries the
// verified flag and a test can show that the managed role ignores it. The default version 2 is the
// one accepted; 1 and 3 are refused.
std::string bootstrapLine(int64_t version = 2, bool compatibilityVerified = false) {
  WorkerBootstrap b;
  b.ProtocolVersion = version;
  b.Config = {
      "http://127.0.0.1:9/v1", "engine-key", "model.gguf", {"chat", "streaming"}, compatibilityVerified};
  return b.Encode(WorkerKind::kConnected);
}

// The payload is only well-formed enough to pass validation. The scripted executor looks at
// nothing but the id, so it need not decrypt.
Message runRequest(const std::string& id) {
  Message m = protocol::testdata::validMessage(msgtype::kRunRequest);
  m.RequestID = id;
  return m;
}

Message cancelRequest(const std::string& id) {
  Message m = protocol::testdata::validMessage(msgtype::kCancelRequest);
  m.RequestID = id;
  return m;
}

// serveWorkerProcess on its own thread, fed and read through two pipes.
class WorkerUnderTest {
 public:
  // Both pipes and the reader exist before the thread starts, as the worker uses the descriptors
  // at once. The thread and the factory hold their own copies of factoryError, because the
  // parameter is gone when the constructor returns.
  explicit WorkerUnderTest(WorkerKind kind, std::shared_ptr<ScriptedExecutor> executor = {},
                           std::optional<std::string> factoryError = {})
      : executor_(executor ? std::move(executor) : std::make_shared<ScriptedExecutor>()) {
    std::tie(inRead_, inWrite_) = makePipe();
    std::tie(outRead_, outWrite_) = makePipe();
    reader_ = std::make_unique<LineReader>(outRead_.get(), kMaxWorkerOutputLineBytes);
    thread_ = std::thread([this, kind, factoryError] {
      auto factory = [this, factoryError](
                         const WorkerBackendConfig& config) -> base::Result<std::shared_ptr<WorkerExecutor>> {
        // Copied while the factory runs: serveWorkerProcess wipes the API key in its own config as
        // soon as the factory returns.
        config_ = config;
        if (factoryError) return base::fail(*factoryError);
        return executor_;
      };
      auto r = serveWorkerProcess(base::Context::background(), kind, inRead_.get(), outWrite_.get(), factory);
      std::lock_guard lock(mu_);
      result_ = r;
      cv_.notify_all();
    });
  }
  // Closing the input ends a worker that is still serving; the join then has to come before the
  // members go, since the thread uses the descriptors, the mutex and the result.
  ~WorkerUnderTest() {
    inWrite_.reset();
    thread_.join();
  }

  // Adds no line feed, which lets a test send a bootstrap that is cut off in the middle.
  void sendRaw(const std::string& text) { ASSERT_TRUE(base::writeAll(inWrite_.get(), text)); }
  void sendLine(const std::string& line) { sendRaw(line + "\n"); }
  void send(const Message& m) { sendLine(m.Encode()); }
  void closeInput() { inWrite_.reset(); }

  base::Result<std::string> readLine() {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kWait);
    auto line = reader_->readLine(ctx);
    cancel();
    if (!line) return std::unexpected(line.error());
    return std::string(*line);
  }
  Message readMessage() {
    auto line = readLine();
    EXPECT_TRUE(line) << line.error().text();
    auto m = protocol::DecodeMessage(line.value_or("{}"));
    EXPECT_TRUE(m);
    return m.value_or(Message{});
  }
  // Every message written after the worker returned and the test's write end is closed.
  std::vector<Message> drain() {
    // The worker must be done before its output descriptor is closed below. Closing that last
    // write end is what gives the reader an EOF after the remaining lines and so ends the loop.
    EXPECT_TRUE(waitResult());
    outWrite_.reset();
    std::vector<Message> all;
    for (auto line = readLine(); line; line = readLine())
      all.push_back(protocol::DecodeMessage(*line).value());
    return all;
  }
  // Empty when the worker has not returned in time. The result stays stored, so it can be asked
  // for again, as drain does.
  std::optional<base::Status> waitResult() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return result_.has_value(); });
    return result_;
  }

  ScriptedExecutor& executor() { return *executor_; }
  WorkerBackendConfig config() {
    std::lock_guard lock(mu_);
    return config_;
  }

 private:
  // Shared with the test, so the recorded events can still be read after the worker has dropped
  // its own reference.
  std::shared_ptr<ScriptedExecutor> executor_;
  base::UniqueFd inRead_, inWrite_, outRead_, outWrite_;
  std::unique_ptr<LineReader> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<base::Status> result_;  // guarded by mu_
  WorkerBackendConfig config_;          // written by the factory before the hello
};

// Tells three failures apart: no return within the wait, a return with success, and the wrong
// error text.
void expectError(const std::optional<base::Status>& result, const std::string& text) {
  ASSERT_TRUE(result.has_value()) << "the worker did not return";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().text(), text);
}

TEST(WorkerMain, FailsBeforeItsHello) {
  struct Case {
    const char* name;
    WorkerKind kind;
    std::string input;  // written before the input is closed
    std::optional<std::string> factoryError;
    std::optional<std::string> readyError;
    std::string error;
  };
  // The cases follow the order of the start: reading the bootstrap, decoding it, its version, the
  // factory, the readiness check. An input closed before any byte gives "EOF", one closed inside a
  // line "unexpected EOF". The managed health case sets the verified flag to show that its check
  // runs anyway; the connected probe case must leave it unset, or the check would be skipped.
  const Case cases[] = {
      {"no bootstrap", WorkerKind::kManaged, "", {}, {}, "read worker bootstrap: EOF"},
      {"no bootstrap, connected", WorkerKind::kConnected, "", {}, {}, "read connected worker bootstrap: EOF"},
      {"cut bootstrap",
       WorkerKind::kManaged,
       "{\"protocol_version\":2",
       {},
       {},
       "read worker bootstrap: unexpected EOF"},
      {"mistyped bootstrap",
       WorkerKind::kManaged,
       "{\"protocol_version\":\"2\"}\n",
       {},
       {},
       "read worker bootstrap: json: cannot unmarshal string into field \"protocol_version\" of type int64"},
      {"old version",
       WorkerKind::kManaged,
       bootstrapLine(1) + "\n",
       {},
       {},
       "worker protocol version mismatch"},
      {"new version, connected",
       WorkerKind::kConnected,
       bootstrapLine(3) + "\n",
       {},
       {},
       "connected worker protocol version mismatch"},
      {"executor refused",
       WorkerKind::kManaged,
       bootstrapLine() + "\n",
       "managed backend URL is required",
       {},
       "managed backend URL is required"},
      {"engine not healthy",
       WorkerKind::kManaged,
       bootstrapLine(2, true) + "\n",
       {},
       "backend health check failed",
       "backend health check failed"},
      {"endpoint probe failed",
       WorkerKind::kConnected,
       bootstrapLine(2, false) + "\n",
       {},
       "backend chat probe failed",
       "backend chat probe failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto executor = std::make_shared<ScriptedExecutor>();
    // Set before the worker exists, so its readiness check cannot run ahead of it.
    if (c.readyError) executor->setReadyError(*c.readyError);
    WorkerUnderTest worker(c.kind, executor, c.factoryError);
    worker.sendRaw(c.input);
    // Bytes already written stay readable in the pipe after the close, so a complete bootstrap
    // still reaches the later stages and fails with their error, not with EOF.
    worker.closeInput();
    expectError(worker.waitResult(), c.error);
    EXPECT_TRUE(worker.drain().empty()) << "no hello after a failed start";
  }
}

TEST(WorkerMain, AnswersTheBootstrapWithItsHello) {
  struct Case {
    const char* name;
    WorkerKind kind;
    bool compatibilityVerified;
    const char* securityLevel;
    const char* executionVariant;
    int readyCalls;
  };
  // Only the connected worker with a verified config skips the check and expects zero calls.
  const Case cases[] = {
      {"managed", WorkerKind::kManaged, false, "shielded", "native_managed", 1},
      {"managed, verified flag ignored", WorkerKind::kManaged, true, "shielded", "native_managed", 1},
      {"connected, not yet probed", WorkerKind::kConnected, false, "unshielded", "connected_endpoint", 1},
      {"connected, probed by the agent", WorkerKind::kConnected, true, "unshielded", "connected_endpoint", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerUnderTest worker(c.kind);
    worker.sendLine(bootstrapLine(2, c.compatibilityVerified));
    auto line = worker.readLine();
    ASSERT_TRUE(line) << line.error().text();
    // Compared as text, so the order of the fields and the absence of others are part of the
    // expectation.
    EXPECT_EQ(*line, std::string("{\"protocol_version\":2,\"security_level\":\"") + c.securityLevel +
                         "\",\"execution_variant\":\"" + c.executionVariant + "\",\"public_key\":\"" +
                         base::base64Encode(protocol::testdata::pointBytes()) + "\"}");
    // The check comes before the hello, so the count is final once the hello has been read.
    EXPECT_EQ(worker.executor().readyCalls(), c.readyCalls);
    WorkerBackendConfig config = worker.config();
    EXPECT_EQ(config.BackendURL, "http://127.0.0.1:9/v1");
    EXPECT_EQ(config.BackendAPIKey, "engine-key");
    EXPECT_EQ(config.BackendModel, "model.gguf");
    EXPECT_EQ(config.Capabilities, (std::vector<std::string>{"chat", "streaming"}));
    EXPECT_EQ(config.CompatibilityVerified, c.compatibilityVerified);
    worker.closeInput();
    auto result = worker.waitResult();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().text();
  }
}

TEST(WorkerMain, ServesRequestsConcurrentlyAndCancelsThem) {
  for (WorkerKind kind : {WorkerKind::kManaged, WorkerKind::kConnected}) {
    const WorkerRole& role = workerRole(kind);
    SCOPED_TRACE(role.name);
    WorkerUnderTest worker(kind);
    ScriptedExecutor& executor = worker.executor();
    // Verified, so the connected worker too goes straight to its hello.
    worker.sendLine(bootstrapLine(2, true));
    ASSERT_TRUE(worker.readLine());  // hello

    worker.send(runRequest("hold-1"));
    // Makes sure the first hold-1 is running when its repeat arrives.
    ASSERT_TRUE(executor.waitEvents("hold-1", 1));
    // A repeated id while the first runs is dropped without a reply; an unknown cancel is ignored.
    worker.send(runRequest("hold-1"));
    worker.send(cancelRequest("nobody"));
    // Other requests are served while hold-1 waits.
    worker.send(runRequest("ok-1"));
    ASSERT_TRUE(executor.waitEvents("ok-1", 2));
    worker.send(cancelRequest("hold-1"));
    ASSERT_TRUE(executor.waitEvents("hold-1", 2));
    // Lines are handled in order, so the repeated hold-1 was seen before this cancellation; had it
    // reached the executor, a second "started" would stand here.
    EXPECT_EQ(executor.events("hold-1"), (std::vector<std::string>{"started", "ended: context canceled"}));
    worker.send(runRequest("fail-1"));
    // The failure is settled before the input closes, which leaves hold-2 as the only request for
    // the shutdown to cancel.
    ASSERT_TRUE(executor.waitEvents("fail-1", 2));
    // The end of the input ends the worker with success while a request still runs, and
    // cancels that request.
    worker.send(runRequest("hold-2"));
    ASSERT_TRUE(executor.waitEvents("hold-2", 1));
    worker.closeInput();
    auto result = worker.waitResult();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().text();
    EXPECT_TRUE(executor.waitEvents("hold-2", 2));

    std::vector<std::string> seen;
    for (const Message& m : worker.drain()) {
      seen.push_back(m.Type + " " + m.RequestID);
      if (m.Failure) {
        EXPECT_EQ(m.Failure->Code, "worker_error");
        // The role's text, not the "local backend request failed" that the executor returned.
        EXPECT_EQ(m.Failure->Message, role.failureMessage);
        EXPECT_TRUE(m.Failure->Retryable);
      }
    }
    // A cancelled request gets no answer; a failed one exactly one request_failed.
    EXPECT_EQ(seen, (std::vector<std::string>{"response_start ok-1", "response_chunk ok-1",
                                              "response_end ok-1", "request_failed fail-1"}));
  }
}

TEST(WorkerMain, RefusedMessagesEndTheWorker) {
  Message noPayload = runRequest("r1");
  // Leaves a message that still encodes and parses but fails validation.
  noPayload.Request->EncryptedPayload.reset();
  struct Case {
    const char* name;
    WorkerKind kind;
    std::string line;
    std::string error;
  };
  // Each line is refused at some step of handling it. "[1]" is valid JSON but no message; the run
  // request without payload fails validation; the heartbeat and the response_end are valid
  // messages, so they get as far as the type check, whose wording depends on the role.
  const Case cases[] = {
      {"heartbeat", WorkerKind::kManaged, protocol::testdata::validMessage(msgtype::kHeartbeat).Encode(),
       "worker received unsupported message type \"heartbeat\""},
      {"response from the agent", WorkerKind::kConnected,
       protocol::testdata::validMessage(msgtype::kResponseEnd).Encode(),
       "connected worker received disallowed message type \"response_end\""},
      {"invalid run request", WorkerKind::kManaged, noPayload.Encode(),
       "run_request contains an invalid encrypted payload"},
      {"wrong version", WorkerKind::kManaged, "{\"version\":3,\"type\":\"cancel_request\"}",
       "unsupported protocol version 3"},
      {"not an object", WorkerKind::kManaged, "[1]",
       "json: cannot unmarshal array into Message of type object"},
  };
  for (const auto& c : cases) {
    for (bool whileServing : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (whileServing ? ", while a request is served" : ""));
      // A refused message ends the worker, so each case needs a new one.
      WorkerUnderTest worker(c.kind);
      worker.sendLine(bootstrapLine(2, true));
      ASSERT_TRUE(worker.readLine());
      if (whileServing) {
        worker.send(runRequest("hold-1"));
        ASSERT_TRUE(worker.executor().waitEvents("hold-1", 1));
      }
      worker.sendLine(c.line);
      // The reason stays that of the refused message, even when the shutdown then cancels a
      // running request.
      expectError(worker.waitResult(), c.error);
      if (whileServing) {
        // The loop cancels running requests on an error just as it does at the end of the input.
        ASSERT_TRUE(worker.executor().waitEvents("hold-1", 2));
        EXPECT_EQ(worker.executor().events("hold-1"),
                  (std::vector<std::string>{"started", "ended: context canceled"}));
      }
    }
  }
}

}  // namespace
}  // namespace tovrel::provider
