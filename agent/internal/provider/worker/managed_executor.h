// The managed executor: the part of the shielded worker process that serves one sealed
// run_request on the agent's own engine. It holds the worker's payload key pair, opens and
// checks the request, puts the engine's model name into the body, posts it to the engine's
// chat-completions endpoint and relays the answer sealed, piece by piece.
// Immutable after construction; Start is called on the worker's loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/provider/worker/backend_relay.h"

namespace tovrel::provider {

struct ManagedBackendExecutorConfig {
  std::string BackendURL;     // http, loopback, explicit port, path /v1
  std::string BackendAPIKey;  // may be empty
  std::string BackendModel;   // written into every request body
  std::vector<std::string> Capabilities;
  // Absent: a loopback inference client of the executor's own.
  std::shared_ptr<base::HttpClient> HTTPClient;
};

class ManagedBackendExecutor final : public WorkerExecutor {
 public:
  base::Status Close() override { return {}; }
  // The engine's health check on the base URL with the API key.
  base::Status Ready(const base::Context& ctx) override;
  std::string PublicKey() const override { return privateKey_.PublicKey(); }
  base::Result<std::unique_ptr<LoopRequest>> Start(base::HttpLoop& loop, protocol::Message message,
                                                   const ResponseSink& sink, const RelayOutput& output,
                                                   LoopDone done) override;

  // The settings in force (BackendURL normalised, without trailing "/").
  const ManagedBackendExecutorConfig& config() const { return config_; }

 private:
  // Where a request goes; its header values are wiped by the relay.
  RelayTarget target();
  friend base::Result<std::unique_ptr<ManagedBackendExecutor>> newManagedBackendExecutor(
      ManagedBackendExecutorConfig config);
  ManagedBackendExecutor(ManagedBackendExecutorConfig config, protocol::PayloadPrivateKey key)
      : config_(std::move(config)), privateKey_(std::move(key)) {}

  ManagedBackendExecutorConfig config_;
  protocol::PayloadPrivateKey privateKey_;
};

// Checks the URL ("managed backend URL is required" when empty, else the URL rule's error),
// keeps its normalised form and makes a fresh payload key pair.
base::Result<std::unique_ptr<ManagedBackendExecutor>> newManagedBackendExecutor(
    ManagedBackendExecutorConfig config);

}  // namespace tovrel::provider
