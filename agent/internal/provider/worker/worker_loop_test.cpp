// The worker with the product's managed executor, its requests on the worker's loop: many at once
// behind an agent that reads late, and cancellation reaching the engine's connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/protocol/test_messages.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/worker/worker_main.h"
#include "agent/internal/testing/fake_openai_server.h"
#include "agent/internal/testing/sealed_exchange.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using testing::FakeChatRequest;
using testing::FakeReply;

// Bounds each single wait (one line read, one write, one server wait), not a whole test, so a
// stuck worker shows up as a failure.
constexpr auto kWait = 20s;

// Plays the agent's side of two pipes, while serveWorkerProcess runs on its own thread with the
// real managed executor and a fake HTTP server stands in for the engine. When SetUp has passed,
// the hello has been read and requests can be sealed.
class ManagedWorkerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testing::FakeOpenAIServer::create().value();
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    inRead_ = base::UniqueFd(in[0]);
    inWrite_ = base::UniqueFd(in[1]);
    outRead_ = base::UniqueFd(out[0]);
    outWrite_ = base::UniqueFd(out[1]);
    reader_ = std::make_unique<LineReader>(outRead_.get(), kMaxWorkerOutputLineBytes);
    // The worker starts before anything is written and waits in its bootstrap read until the send
    // below.
    thread_ = std::thread([this] {
      result_ = serveWorkerProcess(base::Context::background(), WorkerKind::kManaged, inRead_.get(),
                                   outWrite_.get(), managedWorkerExecutor);
    });
    WorkerBootstrap bootstrap;
    bootstrap.Config = {server_->baseURL(), "", "engine-model", {"chat", "streaming"}, false};
    send(bootstrap.Encode(WorkerKind::kManaged));
    // A failed read becomes an empty line, which does not decode, so the assertion below covers
    // both failures.
    auto hello = WorkerHello::Decode(readLine().value_or(""));
    ASSERT_TRUE(hello);
    publicKey_ = hello->PublicKey;
  }
  // Closing the write end gives the worker its EOF, the normal way to end it; joining first would
  // wait forever. The joinable check covers a test that has already joined, and a SetUp that
  // failed before the thread began.
  void TearDown() override {
    inWrite_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void send(const std::string& line) { ASSERT_TRUE(base::writeAll(inWrite_.get(), line + "\n")); }
  // Copies the line into a string of its own, so a test may keep it past the next read.
  base::Result<std::string> readLine() {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kWait);
    auto line = reader_->readLine(ctx);
    cancel();
    if (!line) return std::unexpected(line.error());
    return std::string(*line);
  }
  // Needs publicKey_, so it works only once SetUp has read the hello. The level and variant are
  // the ones the managed role announces there.
  testing::SealedExchange seal(const std::string& id, const std::string& body) {
    return testing::SealedExchange::create(publicKey_, id, body, std::string(protocol::kSecurityShielded),
                                           std::string(protocol::kVariantNativeManaged))
        .value();
  }

  std::unique_ptr<testing::FakeOpenAIServer> server_;
  base::UniqueFd inRead_, inWrite_, outRead_, outWrite_;
  std::unique_ptr<LineReader> reader_;
  std::thread thread_;
  // Written by the worker's thread without a lock: read it only after the join.
  base::Status result_;
  std::string publicKey_;
};

TEST_F(ManagedWorkerLoop, ServesRequestsSideBySideBehindAnAgentThatReadsLate) {
  // 900,037 bytes each, so one body needs at least 28 pieces of 32768 bytes, and the three
  // together pass the worker's 1 MiB output bound while nothing is read.
  const std::string big = R"({"pad":")" + std::string(900000, 'p') + R"(","usage":{"total_tokens":9}})";
  server_->setChatHandler([&](const FakeChatRequest& request) {
    if (request.body.value("stream", false)) {
      std::vector<std::string> lines;
      for (int i = 0; i < 40; ++i) lines.push_back(R"({"choices":[{"delta":{"content":"token"}}]})");
      lines.push_back(R"({"choices":[],"usage":{"total_tokens":40}})");
      FakeReply r = FakeReply::events(lines);
      r.pauseBetweenPieces = 1ms;
      return r;
    }
    return FakeReply::json(200, big);
  });
  std::map<std::string, testing::SealedExchange> exchanges;
  for (int i = 0; i < 3; ++i)
    exchanges.emplace("big-" + std::to_string(i), seal("big-" + std::to_string(i), "{}"));
  for (int i = 0; i < 5; ++i) {
    const std::string id = "stream-" + std::to_string(i);
    exchanges.emplace(id, seal(id, R"({"stream":true})"));
  }
  for (const auto& [id, exchange] : exchanges) send(exchange.message.Encode());
  // Nothing is read for a while: the worker holds at most its bound and pauses its engine calls.
  std::this_thread::sleep_for(300ms);

  // Messages of the eight requests may interleave on the pipe; grouping by id keeps the order
  // within each answer, which opening it relies on.
  std::map<std::string, std::vector<Message>> answers;
  size_t ended = 0;
  // Counts finished answers, not lines. A request_failed stops the test at once, as its
  // response_end would never come and the loop would sit out the wait.
  while (ended < exchanges.size()) {
    auto line = readLine();
    ASSERT_TRUE(line) << line.error().text();
    Message m = protocol::DecodeMessage(*line).value();
    ASSERT_NE(m.Type, protocol::msgtype::kRequestFailed) << m.RequestID;
    if (m.Type == protocol::msgtype::kResponseEnd) ++ended;
    answers[m.RequestID].push_back(std::move(m));
  }
  for (const auto& [id, exchange] : exchanges) {
    SCOPED_TRACE(id);
    testing::OpenedAnswer answer = testing::openAnswer(exchange, answers[id]);
    EXPECT_TRUE(answer.problems.empty()) << ::testing::PrintToString(answer.problems);
    // Fatal, because the usage checks below dereference it.
    ASSERT_TRUE(answer.end);
    for (size_t n : answer.pieceSizes) EXPECT_LE(n, 32768u);
    if (id.starts_with("big")) {
      EXPECT_EQ(answer.body, big);
      EXPECT_EQ(base::json::dump(answer.end->Usage), R"({"total_tokens":9})");
    } else {
      EXPECT_TRUE(answer.body.ends_with("data: [DONE]\n\n"));
      EXPECT_EQ(base::json::dump(answer.end->Usage), R"({"total_tokens":40})");
    }
  }
}

TEST_F(ManagedWorkerLoop, LongRequestsReachTheEngineWhole) {
  // Long bodies, one read as a plain string and one with escapes, each followed in the same write
  // by a short request: the reader gives back what the long line grew and keeps what follows it.
  std::mutex mu;
  std::map<std::string, base::json::Json> received;
  server_->setChatHandler([&](const FakeChatRequest& request) {
    std::lock_guard lock(mu);
    // Keyed by the id inside the decrypted body, which the loop below makes equal to the request
    // id. The handler runs outside the test's thread, hence the lock.
    received[request.body.value("id", "")] = request.body;
    return FakeReply::json(200, "{}");
  });
  const std::string plain(3 << 20, 'q');
  // The raw literal adds ten characters of JSON escapes, which decode to four UTF-8 bytes: a line
  // feed, the two bytes of U+00E9 and one backslash.
  const std::string escaped = std::string(3 << 20, 'e') + R"(\n\u00e9\\)";
  std::map<std::string, testing::SealedExchange> exchanges;
  std::string lines;
  for (const auto& [id, text] : {std::pair{"plain", plain}, std::pair{"escaped", escaped}}) {
    const std::string body = R"({"id":")" + std::string(id) + R"(","content":")" + text + R"("})";
    const std::string shortID = std::string(id) + "-after";
    // The long line goes first and its short follower directly after, giving the order plain,
    // plain-after, escaped, escaped-after in one buffer.
    for (const auto& [name, sealed] :
         {std::pair{std::string(id), body}, std::pair{shortID, R"({"id":")" + shortID + R"("})"}}) {
      auto [it, fresh] = exchanges.emplace(name, seal(name, sealed));
      lines += it->second.message.Encode() + "\n";
    }
  }
  // Written without blocking past the wait, in case the worker stops reading.
  ASSERT_EQ(::fcntl(inWrite_.get(), F_SETFL, O_NONBLOCK), 0);
  // Over 6 MiB is far more than a pipe holds, so this write finishes only if the worker keeps
  // reading meanwhile.
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kWait);
  lines.pop_back();  // writeLine adds the last line feed
  auto written = writeLine(inWrite_.get(), lines, ctx);
  cancel();
  ASSERT_TRUE(written) << written.error().text();
  for (size_t ended = 0; ended < exchanges.size();) {
    auto line = readLine();
    ASSERT_TRUE(line) << line.error().text();
    Message m = protocol::DecodeMessage(*line).value();
    ASSERT_NE(m.Type, protocol::msgtype::kRequestFailed) << m.RequestID;
    if (m.Type == protocol::msgtype::kResponseEnd) ++ended;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), exchanges.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MiB.
  EXPECT_TRUE(received["plain"]["content"] == plain);
  EXPECT_TRUE(received["escaped"]["content"] == std::string(3 << 20, 'e') + "\n\u00e9\\");
  // The bodies sent name no model: the worker adds the one from its bootstrap.
  for (const char* id : {"plain", "escaped", "plain-after", "escaped-after"})
    EXPECT_EQ(received[id]["model"], "engine-model") << id;
}

TEST_F(ManagedWorkerLoop, CancelAndTheEndOfInputCloseTheEnginesConnections) {
  server_->setChatHandler([](const FakeChatRequest&) {
    // One event and then silence on an open connection, so the request cannot end by itself and
    // only the worker can close it.
    FakeReply r = FakeReply::events({R"({"choices":[]})"}, false);
    r.after = FakeReply::After::kStall;
    return r;
  });
  testing::SealedExchange first = seal("first", R"({"stream":true})");
  send(first.message.Encode());
  // Waiting for the first chunk proves that the engine's answer is already flowing when the
  // cancellation is sent.
  for (std::string_view type : {protocol::msgtype::kResponseStart, protocol::msgtype::kResponseChunk}) {
    auto line = readLine();
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(protocol::DecodeMessage(*line).value().Type, type);
  }
  Message cancel = protocol::testdata::validMessage(protocol::msgtype::kCancelRequest);
  cancel.RequestID = "first";
  send(cancel.Encode());
  EXPECT_TRUE(server_->waitAbandoned(1, kWait));

  testing::SealedExchange second = seal("second", R"({"stream":true})");
  send(second.message.Encode());
  // Output keeps its order, so a late line of the cancelled request would be read here before any
  // line of the second.
  auto line = readLine();
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(protocol::DecodeMessage(*line).value().RequestID, "second")
      << "the cancelled request sent nothing more";
  // The second request is still stalled at this point: EOF makes the loop return success, and its
  // shutdown cancels what runs.
  inWrite_.reset();
  thread_.join();
  EXPECT_TRUE(result_) << result_.error().text();
  // The server's count is cumulative: the cancelled connection plus the one closed at shutdown.
  EXPECT_TRUE(server_->waitAbandoned(2, kWait));
}

}  // namespace
}  // namespace tovrel::provider
