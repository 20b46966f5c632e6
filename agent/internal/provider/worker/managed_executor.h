// The managed executor: the part of the shielded worker process that serves one sealed
// run_request on the agent's own engine. It holds the worker's payload key pair, opens and
// checks the request, puts the engine's model name into the body, posts it to the engine's
// chat-completions endpoint and relays the answer sealed, piece by piece.
#pragma once

#include <memory>

#include "agent/internal/provider/worker/relay_executor.h"

namespace tovrel::provider {

using ManagedBackendExecutorConfig = BackendExecutorConfig;

class ManagedBackendExecutor final : public RelayExecutor {
 public:
  // The engine's health check on the base URL with the API key.
  base::Status Ready(const base::Context& ctx) override;

 private:
  base::HttpHeaders authHeaders() const override;
  friend base::Result<std::unique_ptr<ManagedBackendExecutor>> newManagedBackendExecutor(
      ManagedBackendExecutorConfig config);
  ManagedBackendExecutor(ManagedBackendExecutorConfig config, protocol::PayloadPrivateKey key);
};

// Checks the URL ("managed backend URL is required" when empty, else the URL rule's error),
// keeps its normalised form and makes a fresh payload key pair.
base::Result<std::unique_ptr<ManagedBackendExecutor>> newManagedBackendExecutor(
    ManagedBackendExecutorConfig config);

}  // namespace tovrel::provider
