// The gateway's side of one request to a worker-side executor, for in-process tests: a
// run_request sealed to the executor's public key, a recorder for the messages the executor
// sends (as records or as chunk lines, each line checked to be exactly the record's encoding)
// and the opening of the answer with the gateway's own functions, checking the order of the
// messages, the sequence numbers from 0 and each chunk's additional data.
// Plain values; a recorder may be fed from one thread while another reads it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http_loop.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/protocol/secret_bytes.h"
#include "agent/internal/provider/worker/backend_relay.h"
#include "agent/internal/provider/workerproto/response_sink.h"

namespace tovrel::testing {

struct SealedExchange {
  protocol::Message message;  // the run_request
  protocol::SecretBytes responseKey;

  // A request for the identity with its additional data computed from the envelope.
  static base::Result<SealedExchange> create(const std::string& publicKey, const std::string& requestID,
                                             const std::string& body, std::string securityLevel,
                                             std::string executionVariant);
};

// Collects what an executor sends; lines are decoded and must re-encode to themselves.
class MessageRecorder {
 public:
  enum class Mode { kRecords, kLines };
  explicit MessageRecorder(Mode mode = Mode::kLines) : mode_(mode) {}

  provider::ResponseSink sink();
  std::vector<protocol::Message> messages() const;
  std::vector<std::string> problems() const;
  // The send of the message with this index (0 = response_start) fails with "sink closed".
  void failAt(size_t index);

 private:
  base::Status take(protocol::Message m);
  Mode mode_;
  mutable std::mutex mu_;
  std::vector<protocol::Message> messages_;  // guarded by mu_
  std::vector<std::string> problems_;        // guarded by mu_
  std::optional<size_t> failAt_;             // guarded by mu_
};

struct OpenedAnswer {
  std::optional<protocol::ResponseStart> start;
  std::string body;                // the opened chunks in order
  std::vector<size_t> pieceSizes;  // plaintext bytes of each chunk
  std::optional<protocol::ResponseEnd> end;
  std::vector<std::string> problems;  // order, sequence, additional data or decryption faults
};

OpenedAnswer openAnswer(const SealedExchange& exchange, const std::vector<protocol::Message>& messages);

// One run_request served by the executor's Start on a loop of the caller's own (or the given
// one), driven until the request ends or ctx does, which cancels it: what the request's done got.
// The output it is given never holds pieces back.
base::Status runOnLoop(provider::WorkerExecutor& executor, const protocol::Message& message,
                       const provider::ResponseSink& sink,
                       const base::Context& ctx = base::Context::background(),
                       base::HttpLoop* loop = nullptr);

// The exchange's request served with runOnLoop, its answer opened; the recorder's problems are
// added to the answer's.
struct ExecutedRequest {
  base::Status result;
  OpenedAnswer answer;
  size_t messages = 0;
};
ExecutedRequest executeSealed(provider::WorkerExecutor& executor, const SealedExchange& exchange,
                              MessageRecorder& recorder,
                              const base::Context& ctx = base::Context::background());

}  // namespace tovrel::testing
