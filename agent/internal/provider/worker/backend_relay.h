// What the two worker-side executors share (the managed one in front of the agent's engine, the
// connected one in front of a person's own server): the interface that the worker process
// drives, the sink that takes a request's answer messages, opening and checking a sealed run
// request, the body rules (needed capabilities, the model name) and the relay of one engine call
// as response_start, sealed response_chunk pieces and response_end.
// Functions are thread-safe; one call serves one request on its caller's task.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/secret_bytes.h"

namespace tovrel::provider {

// Where an executor hands the messages of one request, in order: response_start, the chunks by
// sequence, response_end. Called from one thread at a time (the chunks of a long answer from a
// sealing thread of the request's own); the worker's functions serialise whole messages between
// requests.
class ResponseSink {
 public:
  using SendFunc = std::function<base::Status(const protocol::Message&)>;
  // Writes one message given as its line: the compact JSON text that Message::Encode gives, without
  // the line feed.
  using SendLineFunc = std::function<base::Status(std::string_view line)>;

  // Every message as a record.
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, ResponseSink> &&
           std::is_invocable_r_v<base::Status, F&, const protocol::Message&>) ResponseSink(F&& send)
      : send_(std::forward<F>(send)) {}  // NOLINT(google-explicit-constructor)
  // Records for response_start and response_end; the chunks, the bulk of an answer, come as
  // ready lines encoded without building a record (sendLine may be empty: records then).
  ResponseSink(SendFunc send, SendLineFunc sendLine)
      : send_(std::move(send)), sendLine_(std::move(sendLine)) {}

  base::Status send(const protocol::Message& message) const { return send_(message); }
  bool takesLines() const { return static_cast<bool>(sendLine_); }
  base::Status sendLine(std::string_view line) const { return sendLine_(line); }

 private:
  SendFunc send_;
  SendLineFunc sendLine_;
};

// A worker-side executor: built once per worker process before its hello, it holds the worker's
// payload key pair and serves the run_request messages that the worker reads, each on its own
// task and context (cancelled when the agent cancels the request). Execute sends no failure
// message itself: the worker turns a returned error into request_failed. Thread-safe.
class WorkerExecutor {
 public:
  virtual ~WorkerExecutor() = default;
  virtual base::Status Close() = 0;
  // Whether the backend can serve, checked once before the worker's hello.
  virtual base::Status Ready(const base::Context& ctx) = 0;
  // The 65-byte uncompressed public key that requests are sealed to.
  virtual std::string PublicKey() const = 0;
  // Serves one run_request: returns what sending response_end gave, or the first error before.
  virtual base::Status Execute(const base::Context& ctx, const protocol::Message& message,
                               const ResponseSink& sink) = 0;
};

// Runs a callback that the HTTP client calls from inside its transfer, where no exception may
// pass: one becomes an error.
template <class F>
base::Status guardCallback(F&& fn) noexcept {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::fail(std::string("unexpected failure: ") + e.what());
  } catch (...) {
    return base::fail("unexpected failure");
  }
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
// capability beyond those offered. The body and response key wipe themselves.
base::Result<protocol::DecryptedRequest> openRunRequest(const protocol::Message& message,
                                                        const protocol::PayloadPrivateKey& key,
                                                        const std::vector<std::string>& capabilities,
                                                        const RelayIdentity& identity);

// Answer pieces are read and sealed in at most this many bytes.
inline constexpr size_t kRelayPieceBytes = size_t{32} * 1024;

// Sends the request (its onResponse, onBody and bufferSize are set here) and relays the answer
// with whatever status it has: response_start, one sealed chunk per piece read, response_end with
// the usage of its last 1 MiB. Fails with the identity's texts when the call fails (the cause
// is kept in the chain only when the request's context ended), or with the sink's or sealing's
// error. Every buffer that held answer bytes is wiped before it returns.
base::Status proxyRequest(const base::Context& ctx, base::HttpClient& client, base::HttpRequest request,
                          const protocol::Message& message, std::string_view responseKey,
                          const ResponseSink& sink, const RelayIdentity& identity);

// Where an executor sends a request's body.
struct RelayTarget {
  base::HttpClient* client = nullptr;
  std::string url;            // the chat-completions URL
  base::HttpHeaders headers;  // besides Content-Type, which is always application/json
  std::string_view model;     // written into the body
  const std::vector<std::string>* capabilities = nullptr;  // offered to requests
};

// The whole of Execute: openRunRequest, rewriteModel, then proxyRequest of a POST to the target.
// The decrypted and rewritten bodies and the target's header values are wiped when it returns.
base::Status relayRunRequest(const base::Context& ctx, const protocol::Message& message,
                             const protocol::PayloadPrivateKey& key, RelayTarget target,
                             const ResponseSink& sink, const RelayIdentity& identity);

}  // namespace tovrel::provider
