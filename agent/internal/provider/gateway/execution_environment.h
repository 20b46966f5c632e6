// ExecutionEnvironment: the executor that the gateway session hands each accepted run request to,
// still encrypted (a worker process proxy in the agent, an in-process stand-in in tests). It
// serves requests on an event loop of its own, which the session shares for its connection: a
// request starts there (Start) and its answer comes back there through the request's
// ResponseSink, as records or as lines that lie in a buffer of the executor's, which the session
// writes out without a copy. The blocking Execute below waits for one request over Start.
// Start and the cancel handles it returns are called on the loop's thread; the other methods are
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/provider/workerproto/response_sink.h"

namespace tovrel::base {
class EventLoop;
}  // namespace tovrel::base

namespace tovrel::provider {

// Whether a message type is an answer to a run request, the only kind an executor relays.
bool isResponseType(std::string_view type);

// One accepted run_request for an executor: the record the session read and the JSON text that
// carries it whole, one line without its line feed, shared with whoever writes it on. From the
// gateway's text the record lacks the sealed body (its ciphertext is a stand-in); from a record
// (tests, in-process callers) the text is that record encoded.
class IncomingRequest {
 public:
  IncomingRequest(const protocol::Message& message);  // NOLINT(google-explicit-constructor)
  IncomingRequest(protocol::Message routing, std::shared_ptr<const std::string> text);

  // The request id, model, identity and deadline (the sealed body only when made from a record).
  const protocol::Message& routing() const { return routing_; }
  // The whole record, sealed body included: the text decoded again when it came from the gateway.
  base::Result<protocol::Message> message() const;
  const std::shared_ptr<const std::string>& text() const { return text_; }

 private:
  protocol::Message routing_;
  std::shared_ptr<const std::string> text_;
  bool whole_ = false;  // routing_ is the whole record
};

class ExecutionEnvironment {
 public:
  virtual ~ExecutionEnvironment() = default;

  // Called once when the session's Run returns, whatever the outcome; the result is ignored.
  virtual base::Status Close() = 0;
  // "native_managed" or "connected_endpoint".
  virtual std::string ExecutionVariant() const = 0;
  // The 65-byte payload public key (uncompressed P-256 point).
  virtual std::string PublicKey() const = 0;
  // Whether the executor can serve; called once at the start of Run with a 10-second deadline.
  virtual base::Status Ready(const base::Context& ctx) = 0;
  // "shielded" or "unshielded".
  virtual std::string SecurityLevel() const = 0;
  // Ends once the executor can serve no more requests (its worker ended or broke the protocol;
  // also after Close), and StoppedReason then says why. Never ends for an executor that always
  // can (the default).
  virtual base::Context Stopped() const { return base::Context::background(); }
  virtual base::Error StoppedReason() const { return base::Error("execution environment stopped"); }

  // The event loop the executor serves on.
  virtual std::shared_ptr<base::EventLoop> Loop() const = 0;
  // On the loop's thread: starts serving one run_request envelope. send is called on the loop's
  // thread for every message to relay; done gets the outcome once, on the loop's thread and
  // possibly before this returns: nothing once the exchange ended with response_end or
  // request_failed, another error when it could not complete. The function returned ends the
  // request early with the given error (cancellation, deadline, end of the session): the worker
  // is told to cancel and done gets that error at once; after done it does nothing.
  using CancelCall = std::function<void(base::Error)>;
  virtual CancelCall Start(const IncomingRequest& request, ResponseSink send,
                           std::function<void(base::Status)> done) = 0;
};

// One request through Start, waited for on the calling thread (never the loop's): send is called
// on the loop's thread. Returns what done got; when ctx ends first, the request is cancelled with
// ctx's error, which is returned.
base::Status Execute(ExecutionEnvironment& executor, const base::Context& ctx, const IncomingRequest& request,
                     ResponseSink send);

}  // namespace tovrel::provider
