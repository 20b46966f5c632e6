#include "agent/internal/provider/worker/managed_executor.h"

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/engine_server.h"
#include "agent/internal/provider/common/loopback.h"

namespace tovrel::provider {

namespace es = engineserver;

namespace {

const RelayIdentity kManagedIdentity{
    .securityLevel = protocol::kSecurityShielded,
    .executionVariant = protocol::kVariantNativeManaged,
    .missingPayloadText = "managed executor requires an encrypted request",
    .identityPrefix = "managed executor",
    .requestFailedText = "local backend request failed",
    .responseFailedText = "local backend response failed",
};

}  // namespace

base::Result<std::unique_ptr<ManagedBackendExecutor>> newManagedBackendExecutor(
    ManagedBackendExecutorConfig config) {
  auto url = validateLoopbackBackendURL(config.BackendURL);
  if (!url) {
    if (base::trimSpace(config.BackendURL).empty()) return base::fail("managed backend URL is required");
    return base::fail(url.error());
  }
  if (!config.HTTPClient) config.HTTPClient = loopbackInferenceHTTPClient();
  config.BackendURL = base::trimRight(url->toString(), "/");
  protocol::PayloadPrivateKey key = TOVREL_TRY(protocol::GeneratePayloadKey());
  return std::unique_ptr<ManagedBackendExecutor>(
      new ManagedBackendExecutor(std::move(config), std::move(key)));
}

base::Status ManagedBackendExecutor::Ready(const base::Context& ctx) {
  return CheckBackendHealth(ctx, config_.BackendURL, config_.BackendAPIKey);
}

RelayTarget ManagedBackendExecutor::target() {
  RelayTarget target;
  target.client = config_.HTTPClient.get();
  target.url = config_.BackendURL + std::string(es::kChatCompletionsPath);
  if (!config_.BackendAPIKey.empty()) {
    target.headers.emplace_back(es::kAuthorizationHeader, es::bearer(config_.BackendAPIKey));
  }
  target.model = config_.BackendModel;
  target.capabilities = &config_.Capabilities;
  return target;
}

base::Result<std::unique_ptr<LoopRequest>> ManagedBackendExecutor::Start(base::HttpLoop& loop,
                                                                         protocol::Message message,
                                                                         const ResponseSink& sink,
                                                                         const RelayOutput& output,
                                                                         LoopDone done) {
  return startRelay(loop, std::move(message), privateKey_, target(), sink, kManagedIdentity, output,
                    std::move(done));
}

}  // namespace tovrel::provider
