// ExecutionEnvironment: the executor that the gateway session hands each accepted run request to,
// still encrypted (a worker process proxy in the agent, an in-process stand-in in tests).
// Implementations are called from many request tasks at once and must be thread-safe.
#pragma once

#include <functional>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/protocol/message.h"

namespace tovrel::provider {

class ExecutionEnvironment {
 public:
  // Relays one message (response_start, response_chunk, response_end, request_failed) to the
  // gateway; fails when it could not be written.
  using SendFunc = std::function<base::Status(const protocol::Message&)>;

  virtual ~ExecutionEnvironment() = default;

  // Called once when the session's Run returns, whatever the outcome; the result is ignored.
  virtual base::Status Close() = 0;
  // Serves one run_request envelope on the request's task, with the request's context. Returns
  // nothing once the exchange ended with response_end or request_failed, the context's error when
  // the context ended first, another error when it could not complete.
  virtual base::Status Execute(const base::Context& ctx, const protocol::Message& message, const SendFunc& send) = 0;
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
