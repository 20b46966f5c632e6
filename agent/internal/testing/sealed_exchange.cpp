/*
 * Plays both ends of a sealed run_request around an executor: it seals the request, drives the
 * executor on an HTTP loop, records what it sends and opens the answer with the response key kept
 * from sealing. Faults in the answer are gathered as text rather than ending the run, so one test
 * can see several at once. executeSealed ties these steps together.
 */
#include "agent/internal/testing/sealed_exchange.h"

#include <poll.h>

#include <chrono>
#include <span>

#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::testing {

namespace msgtype = protocol::msgtype;

base::Result<SealedExchange> SealedExchange::create(const std::string& publicKey,
                                                    const std::string& requestID, const std::string& body,
                                                    std::string securityLevel, std::string executionVariant) {
  protocol::RunRequest run;
  run.ModelID = "ofr_model";
  run.SecurityLevel = std::move(securityLevel);
  run.ExecutionVariant = std::move(executionVariant);
  run.DeadlineUnixMS = 4102444800000;  // 2100-01-01
  // The additional data is computed from run as it stands here, so the fields above must be set
  // before this call; the payload is filled in only afterwards.
  protocol::SealedRequest sealed =
      TOVREL_TRY(protocol::SealRequest(publicKey, body, protocol::RequestAdditionalData(requestID, run)));
  run.EncryptedPayload = std::move(sealed.Payload);
  SealedExchange out;
  out.message.Type = msgtype::kRunRequest;
  out.message.RequestID = requestID;
  out.message.Request = std::move(run);
  out.responseKey = std::move(sealed.ResponseKey);
  return out;
}

// The sink's functions capture this, so the recorder must outlive every copy of the sink. In
// kRecords mode no line function is given.
provider::ResponseSink MessageRecorder::sink() {
  auto send = [this](const protocol::Message& m) { return take(m); };
  if (mode_ == Mode::kRecords) return provider::ResponseSink(send);
  return provider::ResponseSink(send, [this](provider::SharedResponse&& r) -> base::Status {
    const std::string_view line = r.line;
    auto decoded = protocol::DecodeMessage(line);
    // Only an undecodable line fails the send, as there is no message to record. The two checks
    // after it note a problem and still record the message.
    if (!decoded) {
      std::lock_guard lock(mu_);
      problems_.push_back("line does not decode: " + decoded.error().text());
      return base::fail("bad line");
    }
    if (decoded->Encode() != line) {
      std::lock_guard lock(mu_);
      problems_.push_back("line differs from the record's encoding: " + std::string(line.substr(0, 200)));
    }
    if (auto st = decoded->Validate(); !st) {
      std::lock_guard lock(mu_);
      problems_.push_back("line fails validation: " + st.error().text());
    }
    // take() locks mu_ itself, and the mutex is not recursive, so the checks above hold the lock
    // only while adding a problem.
    return take(std::move(*decoded));
  });
}

base::Status MessageRecorder::take(protocol::Message m) {
  std::lock_guard lock(mu_);
  // A refused message is not stored, so the count stays put and later sends fail too. With
  // failAt(2), messages 0 and 1 are kept and everything after is refused. An index below the
  // current count never matches.
  if (failAt_ && *failAt_ == messages_.size()) return base::fail("sink closed");
  messages_.push_back(std::move(m));
  return {};
}

std::vector<protocol::Message> MessageRecorder::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<std::string> MessageRecorder::problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

void MessageRecorder::failAt(size_t index) {
  std::lock_guard lock(mu_);
  failAt_ = index;
}

OpenedAnswer openAnswer(const SealedExchange& exchange, const std::vector<protocol::Message>& messages) {
  OpenedAnswer out;
  const protocol::RunRequest& run = *exchange.message.Request;
  const std::string& id = exchange.message.RequestID;
  // The sequence number expected of the next chunk that carries encrypted data.
  uint64_t next = 0;
  for (const protocol::Message& m : messages) {
    if (m.RequestID != id) out.problems.push_back("message for request " + m.RequestID);
    if (out.end) out.problems.push_back("message after response_end: " + m.Type);
    if (m.Type == msgtype::kResponseStart) {
      if (out.start) out.problems.push_back("second response_start");
      out.start = m.Start;
    } else if (m.Type == msgtype::kResponseChunk) {
      if (!out.start) out.problems.push_back("chunk before response_start");
      if (!m.Chunk || !m.Chunk->EncryptedData) {
        out.problems.push_back("chunk without encrypted data");
        continue;
      }
      const protocol::EncryptedResponseChunk& c = *m.Chunk->EncryptedData;
      if (c.Sequence != next) {
        out.problems.push_back("sequence " + std::to_string(c.Sequence) + ", expected " +
                               std::to_string(next));
      }
      // Opened with the expected number, not the one the chunk claims, so the additional data is
      // checked against the chunk's real place in the stream.
      auto piece = protocol::OpenResponseChunk(exchange.responseKey.view(), c,
                                               protocol::ResponseAdditionalData(id, run, next));
      // Advances even when opening failed, so one bad chunk does not shift those after it. For
      // sequences 0, 2, 3 the second reports "sequence 2, expected 1" and the third "sequence 3,
      // expected 2".
      ++next;
      if (!piece) {
        out.problems.push_back("chunk " + std::to_string(c.Sequence) + ": " + piece.error().text());
        continue;
      }
      out.body.append(piece->view());
      out.pieceSizes.push_back(piece->size());
    } else if (m.Type == msgtype::kResponseEnd) {
      if (!out.start) out.problems.push_back("response_end before response_start");
      out.end = m.End;
    } else {
      out.problems.push_back("unexpected message " + m.Type);
    }
  }
  return out;
}

base::Status runOnLoop(provider::WorkerExecutor& executor, const protocol::Message& message,
                       const provider::ResponseSink& sink, const base::Context& ctx, base::HttpLoop* loop) {
  // Declared before request, so a loop made here outlives the request that runs on it.
  std::optional<base::HttpLoop> own;
  base::HttpLoop& on = loop != nullptr ? *loop : own.emplace();
  const provider::RelayOutput output{[] { return false; }, [] { return false; }, nullptr};
  // The done callback writes here by reference, and its being set is what ends the loop below.
  std::optional<base::Status> outcome;
  auto request =
      executor.Start(on, message, sink, output, [&outcome](base::Status st) { outcome = std::move(st); });
  if (!request) return base::fail(request.error());
  while (!outcome) {
    if (ctx.done()) {
      (*request)->cancel(ctx.errOrCanceled());
      break;
    }
    // Watching the context's descriptor lets a cancellation wake the wait at once instead of after
    // the one-second limit.
    pollfd stop{ctx.fd(), POLLIN, 0};
    if (auto st = on.wait(std::span(&stop, 1), std::chrono::seconds(1)); !st) {
      (*request)->cancel(st.error());
      break;
    }
    on.perform();
  }
  // The request is released while outcome and the loop still exist, and outcome is read only
  // afterwards. The fallback error covers a cancelled request whose done never ran.
  request->reset();
  return outcome.value_or(base::fail("request ended without an outcome"));
}

ExecutedRequest executeSealed(provider::WorkerExecutor& executor, const SealedExchange& exchange,
                              MessageRecorder& recorder, const base::Context& ctx) {
  ExecutedRequest out;
  out.result = runOnLoop(executor, exchange.message, recorder.sink(), ctx);
  // These are all the messages the recorder ever took, so each exchange needs a fresh recorder;
  // earlier ones would be opened as part of this answer.
  auto messages = recorder.messages();
  out.messages = messages.size();
  out.answer = openAnswer(exchange, messages);
  for (const std::string& p : recorder.problems()) out.answer.problems.push_back(p);
  return out;
}

}  // namespace tovrel::testing
