// What the two worker-side executors share (the managed one in front of the agent's engine, the
// connected one in front of a person's own server): the interface that the worker process
// drives (its answers go to a ResponseSink), opening and checking a sealed run
// request, the body rules (needed capabilities, the model name) and the relay of one engine call
// as response_start, sealed response_chunk pieces and response_end.
// Functions are thread-safe; a request is served on the event loop that drives it and stays on its
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/base/http_loop.h"
#include "agent/internal/base/task_guard.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/secret_bytes.h"
#include "agent/internal/provider/workerproto/response_sink.h"

namespace tovrel::provider {

class LoopRequest;
struct RelayOutput;
using LoopDone = std::function<void(base::Status)>;

// A worker-side executor: built once per worker process before its hello, it holds the worker's
// payload key pair and serves the run_request messages that the worker reads, all on the worker's
// event loop (cancelled there when the agent cancels the request). It sends no failure message
// itself: the worker turns an error into request_failed. Ready, PublicKey and Close are
// thread-safe; Start is called on the loop's thread.
class WorkerExecutor {
 public:
  virtual ~WorkerExecutor() = default;
  virtual base::Status Close() = 0;
  // Whether the backend can serve, checked once before the worker's hello.
  virtual base::Status Ready(const base::Context& ctx) = 0;
  // The 65-byte uncompressed public key that requests are sealed to.
  virtual std::string PublicKey() const = 0;
  // Starts one run_request on the loop (see startRelay), which it takes: its payload is opened in
  // place. An error here ends it before anything was sent; otherwise done gets what sending
  // response_end gave, or the first error before.
  virtual base::Result<std::unique_ptr<LoopRequest>> Start(base::HttpLoop& loop, protocol::Message message,
                                                           const ResponseSink& sink,
                                                           const RelayOutput& output, LoopDone done) = 0;
};

// Runs a callback that the HTTP client calls from inside its transfer, where no exception may
// pass: one becomes an error.
template <class F>
base::Status guardCallback(F&& fn) noexcept {
  return base::catchAsError("unexpected failure", std::forward<F>(fn));
}

// The first capability the body needs that is not offered, or "". A body whose needs cannot be
// read needs "valid_capability_request", which nothing offers.
std::string missingRequestCapability(std::string_view body, const std::vector<std::string>& capabilities);

// The body to send on: the JSON object with its member "model" set to the model name (added when
// absent), other members unchanged in value, compact. A body that is not a JSON object (or null
// while a model is named) fails with "decode request payload". The result is wiped on release.
base::Result<protocol::SecretBytes> rewriteModel(std::string_view body, std::string_view model);

// How a worker-side executor names itself in its checks and failures.
struct RelayIdentity {
  std::string_view securityLevel;
  std::string_view executionVariant;
  std::string_view missingPayloadText;  // "... requires an encrypted request"
  std::string_view identityPrefix;      // "... executor" (wrapped: "<prefix>: <cause>")
  std::string_view requestFailedText;   // the engine call failed before its answer's headers
  std::string_view responseFailedText;  // reading the answer failed
};

// Checks and opens a run_request: the encrypted payload is there, the execution identity is the
// executor's, the additional data is the envelope's, the body opens with the key and needs no
// capability beyond those offered. The body is opened in place (the payload's ciphertext becomes
// it); the body and response key wipe themselves.
base::Result<protocol::DecryptedRequest> openRunRequest(protocol::Message& message,
                                                        const protocol::PayloadPrivateKey& key,
                                                        const std::vector<std::string>& capabilities,
                                                        const RelayIdentity& identity);

// Answer pieces are read and sealed in at most this many bytes.
inline constexpr size_t kRelayPieceBytes = size_t{32} * 1024;

// Where an executor sends a request's body.
struct RelayTarget {
  base::HttpClient* client = nullptr;  // its options (loopback only, limits) apply to the call
  std::string url;                     // the chat-completions URL
  base::HttpHeaders headers;           // besides Content-Type, which is always application/json
  std::string_view model;              // written into the body
  const std::vector<std::string>* capabilities = nullptr;  // offered to requests
};

// What the worker's output tells the requests relayed on its loop.
struct RelayOutput {
  // A line is still being written: answer pieces that arrive now wait, joined up to
  // kRelayPieceBytes, until the output has taken it (LoopRequest::drained).
  std::function<bool()> busy;
  // Past its bound: the engines' answers are not read further until it drains.
  std::function<bool()> full;
  // What the output holds for the end of the loop's turn goes out now: a request's first chunk,
  // which its client is waiting for, does not wait for the rest of the turn's work.
  std::function<void()> writeNow;
};

// A request relayed on the worker's event loop; called on the loop's thread only.
class LoopRequest {
 public:
  virtual ~LoopRequest() = default;
  // Aborts the engine call (its connection closed): pieces already read are sealed and sent,
  // then the request ends as one cut short by a context with this cause.
  virtual void cancel(const base::Error& cause) = 0;
  // The output has written what it had when the waiting pieces came, or has room again: they are
  // sealed and sent, and a paused read continues.
  virtual void drained() = 0;
};

// LoopDone is called once when a request on the loop ends, from the loop's perform, a
// LoopRequest call or Start itself: nothing when response_end went out, else the error.

// One request on the loop: openRunRequest, rewriteModel, then a POST to the target whose
// answer is relayed as response_start, one sealed chunk per piece read (pieces that came while
// the output was busy joined), and response_end with the usage of the answer's last 1 MiB. A
// request refused before its engine call fails here and sends nothing; otherwise done gets the
// identity's texts when the call fails (the cause kept in the chain only when cancelled), or the
// sink's or sealing's error. The decrypted and rewritten bodies, the target's header values and
// every buffer that held answer bytes are wiped when the request ends.
base::Result<std::unique_ptr<LoopRequest>> startRelay(base::HttpLoop& loop, protocol::Message message,
                                                      const protocol::PayloadPrivateKey& key,
                                                      RelayTarget target, const ResponseSink& sink,
                                                      const RelayIdentity& identity,
                                                      const RelayOutput& output, LoopDone done);

}  // namespace tovrel::provider
