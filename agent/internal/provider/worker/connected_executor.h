// The connected endpoint executor: the part of the connected worker process that serves one
// sealed run_request on a person's own OpenAI-compatible server on loopback, the twin of the
// managed executor with its own identity ("unshielded" / "connected_endpoint") and texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/provider/worker/relay_executor.h"

namespace tovrel::provider {

class ConnectedEndpointExecutor final : public RelayExecutor {
 public:
  // Ready at once when the agent has verified the endpoint; otherwise the endpoint probe, whose
  // findings are not used (the capabilities stay those given).
  base::Status Ready(const base::Context& ctx) override;

 private:
  base::HttpHeaders authHeaders() const override;
  friend base::Result<std::unique_ptr<ConnectedEndpointExecutor>> newConnectedEndpointExecutor(
      std::string_view, std::string_view, std::string_view, std::vector<std::string>, bool,
      std::shared_ptr<base::HttpClient>);
  ConnectedEndpointExecutor(BackendExecutorConfig config, protocol::PayloadPrivateKey key,
                            bool compatibilityVerified);

  bool compatibilityVerified_ = false;
};

// Checks the URL (the URL rule's error) and the model ("connected endpoint backend model is
// required"), and makes a fresh payload key pair. Without a client, a loopback inference client
// of its own.
base::Result<std::unique_ptr<ConnectedEndpointExecutor>> newConnectedEndpointExecutor(
    std::string_view baseURL, std::string_view apiKey, std::string_view model,
    std::vector<std::string> capabilities, bool compatibilityVerified,
    std::shared_ptr<base::HttpClient> client = nullptr);

}  // namespace tovrel::provider
