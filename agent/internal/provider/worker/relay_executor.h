// What the managed and the connected executors have in common: the backend they relay to, the
// worker's payload key pair and the relay of one request to the backend's chat-completions
// endpoint with the executor's own identity and texts.
// Immutable after construction; Start is called on the worker's loop.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/provider/common/engine_server.h"
#include "agent/internal/provider/worker/backend_relay.h"

namespace tovrel::provider {

struct BackendExecutorConfig {
  std::string BackendURL;     // http, loopback, explicit port, path /v1
  std::string BackendAPIKey;  // may be empty
  std::string BackendModel;   // written into every request body
  std::vector<std::string> Capabilities;
  // Absent: a loopback inference client of the executor's own.
  std::shared_ptr<base::HttpClient> HTTPClient;
};

class RelayExecutor : public WorkerExecutor {
 public:
  base::Status Close() override { return {}; }
  std::string PublicKey() const override { return privateKey_.PublicKey(); }
  base::Result<std::unique_ptr<LoopRequest>> Start(base::HttpLoop& loop, protocol::Message message,
                                                   const ResponseSink& sink, const RelayOutput& output,
                                                   LoopDone done) final {
    RelayTarget target;
    target.client = config_.HTTPClient.get();
    target.url = config_.BackendURL + std::string(engineserver::kChatCompletionsPath);
    target.headers = authHeaders();
    target.model = config_.BackendModel;
    target.capabilities = &config_.Capabilities;
    return startRelay(loop, std::move(message), privateKey_, std::move(target), sink, identity_, output,
                      std::move(done));
  }

  // The settings in force (BackendURL normalised, without trailing "/").
  const BackendExecutorConfig& config() const { return config_; }

 protected:
  RelayExecutor(BackendExecutorConfig config, protocol::PayloadPrivateKey key, const RelayIdentity& identity)
      : config_(std::move(config)), privateKey_(std::move(key)), identity_(identity) {}

  // The Authorization header of a request, if it has one; its values are wiped by the relay.
  virtual base::HttpHeaders authHeaders() const = 0;

 private:
  BackendExecutorConfig config_;
  protocol::PayloadPrivateKey privateKey_;
  const RelayIdentity& identity_;
};

}  // namespace tovrel::provider
