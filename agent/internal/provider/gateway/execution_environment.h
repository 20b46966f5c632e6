// ExecutionEnvironment: the executor that the gateway session hands each accepted run request to,
// still encrypted (a worker process proxy in the agent, an in-process stand-in in tests), and
// ResponseSender, the way the executor hands the answer back: as records, or as messages already
// encoded, which the session writes out as they are.
// Implementations are called from many request tasks at once and must be thread-safe; a
// ResponseSender belongs to one request and is called from one thread at a time.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/protocol/message.h"

namespace tovrel::provider {

// One response message as its compact JSON text (no line feed), with the type and request id that
// the text holds. Whoever builds one has checked the text: it decodes as a Message with this type
// and request id, and that Message passes Validate.
struct EncodedResponse {
  std::string type;
  std::string requestID;
  std::string text;  // built with room for one more byte, so a line feed goes on without moving it
};

// Where an executor relays the messages of one request (response_start, response_chunk,
// response_end, request_failed). Every function that takes a Message converts to one.
class ResponseSender {
 public:
  using MessageFunc = std::function<base::Status(const protocol::Message&)>;
  using EncodedFunc = std::function<base::Status(EncodedResponse&&)>;

  // Records only: an encoded message is decoded again and sent as a record.
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, ResponseSender> &&
           std::is_invocable_r_v<base::Status, F&, const protocol::Message&>) ResponseSender(F&& send)
      : send_(std::forward<F>(send)) {}  // NOLINT(google-explicit-constructor)
  ResponseSender(MessageFunc send, EncodedFunc sendEncoded)
      : send_(std::move(send)), sendEncoded_(std::move(sendEncoded)) {}

  base::Status operator()(const protocol::Message& message) const { return send_(message); }
  // Whether encoded messages go out as they are (else they cost a decoding here).
  bool takesEncoded() const { return static_cast<bool>(sendEncoded_); }
  base::Status sendEncoded(EncodedResponse&& response) const {
    if (sendEncoded_) return sendEncoded_(std::move(response));
    auto message = protocol::DecodeMessage(response.text);
    if (!message) return base::fail(message.error());
    return send_(*message);
  }

 private:
  MessageFunc send_;
  EncodedFunc sendEncoded_;
};

class ExecutionEnvironment {
 public:
  using SendFunc = ResponseSender;

  virtual ~ExecutionEnvironment() = default;

  // Called once when the session's Run returns, whatever the outcome; the result is ignored.
  virtual base::Status Close() = 0;
  // Serves one run_request envelope on the request's task, with the request's context. Returns
  // nothing once the exchange ended with response_end or request_failed, the context's error when
  // the context ended first, another error when it could not complete.
  virtual base::Status Execute(const base::Context& ctx, const protocol::Message& message,
                               const SendFunc& send) = 0;
  // "native_managed" or "connected_endpoint".
  virtual std::string ExecutionVariant() const = 0;
  // The 65-byte payload public key (uncompressed P-256 point).
  virtual std::string PublicKey() const = 0;
  // Whether the executor can serve; called once at the start of Run with a 10-second deadline.
  virtual base::Status Ready(const base::Context& ctx) = 0;
  // "shielded" or "unshielded".
  virtual std::string SecurityLevel() const = 0;
};

}  // namespace tovrel::provider
