// ExecutionEnvironment: the executor that the gateway session hands each accepted run request to,
// still encrypted (a worker process proxy in the agent, an in-process stand-in in tests), and
// ResponseSender, the way the executor hands the answer back: as records, or as messages already
// encoded, which the session writes out as they are, or as lines that lie in a buffer of the
// executor's, which the session writes out without a copy.
// An executor with an event loop of its own serves requests there (ExecuteOnLoop), and the session
// runs its connection on the same loop; one without serves each on a task of its own (Execute).
// Implementations are called from many request tasks at once and must be thread-safe; a
// ResponseSender belongs to one request and is called from one thread at a time.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// One response message as a line (its compact JSON text and a line feed) in a buffer that `keep`
// holds; checked as an EncodedResponse is.
struct SharedResponse {
  std::string_view type;
  std::string_view requestID;
  std::shared_ptr<const void> keep;
  std::string_view line;
};

class EventLoop;

// Where an executor relays the messages of one request (response_start, response_chunk,
// response_end, request_failed). Every function that takes a Message converts to one.
class ResponseSender {
 public:
  using MessageFunc = std::function<base::Status(const protocol::Message&)>;
  using EncodedFunc = std::function<base::Status(EncodedResponse&&)>;
  using SharedFunc = std::function<base::Status(SharedResponse&&)>;
  // Asked after a message went out: true when the receiver wants the executor to pause; resume
  // is then called (on any thread, once) when it may go on.
  using PauseFunc = std::function<bool(std::function<void()> resume)>;

  // Records only: an encoded message is decoded again and sent as a record.
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, ResponseSender> &&
           std::is_invocable_r_v<base::Status, F&, const protocol::Message&>) ResponseSender(F&& send)
      : send_(std::forward<F>(send)) {}  // NOLINT(google-explicit-constructor)
  ResponseSender(MessageFunc send, EncodedFunc sendEncoded)
      : send_(std::move(send)), sendEncoded_(std::move(sendEncoded)) {}
  ResponseSender(MessageFunc send, EncodedFunc sendEncoded, SharedFunc sendShared, PauseFunc pause)
      : send_(std::move(send)),
        sendEncoded_(std::move(sendEncoded)),
        sendShared_(std::move(sendShared)),
        pause_(std::move(pause)) {}

  base::Status operator()(const protocol::Message& message) const { return send_(message); }
  // Whether encoded messages go out as they are (else they cost a decoding here).
  bool takesEncoded() const { return static_cast<bool>(sendEncoded_); }
  base::Status sendEncoded(EncodedResponse&& response) const {
    if (sendEncoded_) return sendEncoded_(std::move(response));
    auto message = protocol::DecodeMessage(response.text);
    if (!message) return base::fail(message.error());
    return send_(*message);
  }
  // Without a shared path the line is copied into an encoded message.
  base::Status sendShared(SharedResponse&& response) const {
    if (sendShared_) return sendShared_(std::move(response));
    std::string_view text = response.line;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    EncodedResponse encoded{std::string(response.type), std::string(response.requestID), {}};
    encoded.text.reserve(text.size() + 1);
    encoded.text.append(text);
    return sendEncoded(std::move(encoded));
  }
  bool pause(std::function<void()> resume) const { return pause_ ? pause_(std::move(resume)) : false; }

 private:
  MessageFunc send_;
  EncodedFunc sendEncoded_;
  SharedFunc sendShared_;
  PauseFunc pause_;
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

  // The event loop the executor serves on, or none (then the session calls Execute).
  virtual std::shared_ptr<EventLoop> Loop() const { return nullptr; }
  // With a loop, on the loop's thread: starts serving one run_request envelope. send is called on
  // the loop's thread; done gets the outcome once, as Execute would return it, on the loop's
  // thread and possibly before this returns. The function returned ends the request early with
  // the given error (cancellation, deadline, end of the session): the worker is told to cancel
  // and done gets that error at once; after done it does nothing.
  using CancelCall = std::function<void(base::Error)>;
  virtual CancelCall ExecuteOnLoop(const protocol::Message& message, SendFunc send,
                                   std::function<void(base::Status)> done) {
    (void)message;
    (void)send;
    done(base::fail("executor has no event loop"));
    return [](base::Error) {};
  }
};

}  // namespace tovrel::provider
