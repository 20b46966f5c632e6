// WorkerExecutor: what serves the requests inside a worker process. It holds the payload private
// key, opens each run_request, calls the engine or the person's endpoint and sends the sealed
// answer back through the worker. Execute is called from one task per request at once and must
// be thread-safe; PublicKey, Ready and Close are called from the worker's main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/protocol/message.h"
#include "agent/internal/provider/gateway/worker_protocol.h"

namespace tovrel::provider {

class WorkerExecutor {
 public:
  // Writes one message towards the agent; fails when it cannot.
  using SendFunc = std::function<base::Status(const protocol::Message&)>;

  virtual ~WorkerExecutor() = default;

  // The 65-byte payload public key (uncompressed P-256 point) announced in the worker's hello.
  virtual std::string PublicKey() const = 0;
  // The check before the hello (an engine health check, or the endpoint probe).
  virtual base::Status Ready(const base::Context& ctx) = 0;
  // Serves one run_request: sends response_start, the chunks and response_end through send, or
  // fails; the worker reports a failure that is not a cancellation as request_failed.
  virtual base::Status Execute(const base::Context& ctx, const protocol::Message& message, const SendFunc& send) = 0;
  virtual base::Status Close() = 0;
};

// Builds the executor of a worker from its bootstrap config; its error ends the worker.
using WorkerExecutorFactory =
    std::function<base::Result<std::shared_ptr<WorkerExecutor>>(const WorkerBackendConfig& config)>;

}  // namespace tovrel::provider
