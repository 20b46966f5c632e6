/*
 * Answers encrypted run requests inside the test process, in the way each decrypted body asks for.
 * Execute brackets serve with noteStarted and noteEnded; serve checks the envelope, decrypts it,
 * picks a mode from the body and sends the answer through the caller's sink. The bookkeeping that
 * tests read or wait on is shared under mu_, and each start or end of a request wakes the waiters
 * on cv_. The lock is not held while serve runs, so a test can look on while requests are under
 * way.
 */
#include "agent/internal/testing/fake_executor.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/internal/base/json.h"
#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::testing {

using base::Context;
using base::Status;
using protocol::Message;

namespace {

// Largest plaintext sealed into one chunk: an answer of 70000 bytes goes out as pieces of 32768,
// 32768 and 4464.
constexpr size_t kPieceBytes = 32 * 1024;

Message reply(std::string_view type, const std::string& requestID) {
  Message m;
  m.Type = std::string(type);
  m.RequestID = requestID;
  return m;
}

}  // namespace

base::Result<std::shared_ptr<FakeExecutor>> FakeExecutor::create(std::string securityLevel,
                                                                 std::string executionVariant) {
  auto key = TOVREL_TRY(protocol::GeneratePayloadKey());
  auto loop = TOVREL_TRY(base::EventLoop::create());
  return std::shared_ptr<FakeExecutor>(new FakeExecutor(
      std::move(loop), std::move(key), std::move(securityLevel), std::move(executionVariant)));
}

FakeExecutor::FakeExecutor(std::shared_ptr<base::EventLoop> loop, protocol::PayloadPrivateKey key,
                           std::string security, std::string variant)
    : LoopExecutor(std::move(loop)),
      key_(std::move(key)),
      security_(std::move(security)),
      variant_(std::move(variant)) {}

// The wait belongs in this body: a running request still uses this class's key, mutex and maps,
// which are destroyed as soon as the body has ended.
FakeExecutor::~FakeExecutor() { waitRequests(true); }

Status FakeExecutor::Close() {
  // Waiting comes before the lock, since a request that is ending needs mu_ in noteEnded.
  waitRequests();
  std::lock_guard lock(mu_);
  closeCalls_++;
  return {};
}

Status FakeExecutor::Ready(const Context&) {
  std::lock_guard lock(mu_);
  if (readyError_) return base::fail(*readyError_);
  return {};
}

void FakeExecutor::setReadyError(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  readyError_ = std::move(text);
}

int FakeExecutor::closeCalls() const {
  std::lock_guard lock(mu_);
  return closeCalls_;
}

// Ids are not taken out of started_, so this is true at once for a request that has already ended.
bool FakeExecutor::waitStarted(const std::string& requestID, base::Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return started_.contains(requestID); });
}

// noteStarted erases the old outcome, so once an id runs again this waits for the new run and does
// not report the earlier one.
bool FakeExecutor::waitEnded(const std::string& requestID, base::Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout,
                      [&] { return outcomes_.contains(requestID) && !running_.contains(requestID); });
}

std::set<std::string> FakeExecutor::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::optional<std::string> FakeExecutor::outcome(const std::string& requestID) const {
  std::lock_guard lock(mu_);
  auto it = outcomes_.find(requestID);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

void FakeExecutor::noteStarted(const std::string& id) {
  std::lock_guard lock(mu_);
  started_.insert(id);
  running_.insert(id);
  outcomes_.erase(id);
  cv_.notify_all();
}

void FakeExecutor::noteEnded(const std::string& id, const Status& result) {
  std::lock_guard lock(mu_);
  running_.erase(id);
  outcomes_[id] = result ? std::string() : result.error().text();
  cv_.notify_all();
}

// serve has many early returns; with the bracket kept out here each of them still reaches
// noteEnded, so no id is left behind in running_.
Status FakeExecutor::Execute(const Context& ctx, const Message& message, const provider::ResponseSink& send) {
  noteStarted(message.RequestID);
  auto result = serve(ctx, message, send);
  noteEnded(message.RequestID, result);
  return result;
}

Status FakeExecutor::serve(const Context& ctx, const Message& message, const provider::ResponseSink& send) {
  if (!message.Request || !message.Request->EncryptedPayload)
    return base::fail("run request without payload");
  const auto& request = *message.Request;
  const auto& id = message.RequestID;
  TOVREL_TRYV(protocol::ValidateExpectedExecutionIdentity(request.SecurityLevel, request.ExecutionVariant,
                                                          security_, variant_));
  // The additional data is rebuilt from the id and the request's own fields, so a mismatch with
  // the envelope gives a plain error before any decryption is tried.
  if (protocol::RequestAdditionalData(id, request) != request.EncryptedPayload->AdditionalData) {
    return base::fail("request additional data does not match its envelope");
  }
  auto opened = TOVREL_TRY(protocol::DecryptRequest(key_, &*request.EncryptedPayload));
  // A body that is not a JSON object is no error: the defaults below stay and it is echoed. A
  // known key with a value of the wrong type is passed over in the same way.
  auto body = base::json::parse(opened.Body.view());
  std::string mode = "echo";
  // Negative means that the body itself is the answer; 0 is a real length and gives a start and an
  // end with no chunk between them.
  int64_t answerBytes = -1;
  int64_t lingerMs = 0;  // how long the call goes on after its last answer
  bool encoded = false;
  std::string strayID = id;
  std::string strayType(protocol::msgtype::kResponseStart);
  if (body && body->is_object()) {
    if (body->contains("mode") && (*body)["mode"].is_string()) mode = (*body)["mode"].get<std::string>();
    if (body->contains("encoded") && (*body)["encoded"].is_boolean())
      encoded = (*body)["encoded"].get<bool>();
    if (body->contains("stray_id") && (*body)["stray_id"].is_string())
      strayID = (*body)["stray_id"].get<std::string>();
    if (body->contains("stray_type") && (*body)["stray_type"].is_string()) {
      strayType = (*body)["stray_type"].get<std::string>();
    }
    if (body->contains("answer_bytes") && (*body)["answer_bytes"].is_number_integer()) {
      answerBytes = (*body)["answer_bytes"].get<int64_t>();
    }
    if (body->contains("linger_ms") && (*body)["linger_ms"].is_number_integer()) {
      // Bounded so that a test cannot stall for long: 9000 becomes 5000 and -1 becomes 0.
      lingerMs = std::clamp<int64_t>((*body)["linger_ms"].get<int64_t>(), 0, 5000);
    }
  }

  if (mode == "hold") {
    ctx.wait();
    return base::fail(ctx.errOrCanceled());
  }
  if (mode == "fail") return base::fail("fake engine call failed");
  // Every message goes out as a record, or with "encoded" as its line in a kept buffer.
  auto relay = [&send, encoded](const Message& m) -> Status {
    if (!encoded) return send.send(m);
    // The shared pointer goes along with the line, so a sink that holds on to it keeps the text
    // valid after this call has returned.
    auto line = std::make_shared<std::string>(m.Encode() + "\n");
    return send.sendChunkLine(provider::SharedResponse{m.Type, m.RequestID, line, *line});
  };
  if (mode == "stray") {
    auto m = reply(strayType, strayID);
    m.Start = protocol::ResponseStart{200, "application/json"};
    return relay(m);
  }
  if (mode == "refuse") {
    auto m = reply(protocol::msgtype::kRequestFailed, id);
    m.Failure = protocol::RequestFailure{"backend_busy", "the engine is busy", true};
    return send.send(m);
  }

  auto start = reply(protocol::msgtype::kResponseStart, id);
  start.Start = protocol::ResponseStart{200, "application/json"};
  TOVREL_TRYV(relay(start));
  std::string answer =
      answerBytes >= 0 ? std::string(static_cast<size_t>(answerBytes), 'x') : std::string(opened.Body.view());
  // Numbering starts at 0 for each request and goes into both the sealing and the additional data,
  // so the receiver has to count the same way.
  uint64_t sequence = 0;
  for (size_t at = 0; at < answer.size(); at += kPieceBytes) {
    // Checked before each piece, so a cancelled request stops between chunks and sends no
    // response_end.
    if (auto err = ctx.err()) return base::fail(*err);
    std::string_view piece = std::string_view(answer).substr(at, std::min(kPieceBytes, answer.size() - at));
    auto chunk = reply(protocol::msgtype::kResponseChunk, id);
    chunk.Chunk = protocol::ResponseChunk{
        TOVREL_TRY(protocol::EncryptResponse(opened.ResponseKey.view(), sequence, piece,
                                             protocol::ResponseAdditionalData(id, request, sequence)))};
    TOVREL_TRYV(relay(chunk));
    sequence++;
  }
  auto end = reply(protocol::msgtype::kResponseEnd, id);
  end.End = protocol::ResponseEnd{};
  end.End->Usage = base::json::OJson{{"total_tokens", 1}};
  TOVREL_TRYV(relay(end));
  // The receiver has the whole answer by now, while the id stays in running() and waitEnded keeps
  // waiting until the sleep is over.
  if (lingerMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
  return {};
}

}  // namespace tovrel::testing
