#include "agent/internal/provider/worker/connected_executor.h"

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/engine_server.h"
#include "agent/internal/provider/common/identifiers.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/worker/connected_probes.h"

namespace tovrel::provider {

namespace es = engineserver;

namespace {

const RelayIdentity kConnectedIdentity{
    .securityLevel = protocol::kSecurityUnshielded,
    .executionVariant = protocol::kVariantConnectedEndpoint,
    .missingPayloadText = "connected endpoint executor requires an encrypted request",
    .identityPrefix = "connected endpoint executor",
    .requestFailedText = "connected backend request failed",
    .responseFailedText = "connected backend response failed",
};

}  // namespace

base::Result<std::unique_ptr<ConnectedEndpointExecutor>> newConnectedEndpointExecutor(
    std::string_view baseURL, std::string_view apiKey, std::string_view model,
    std::vector<std::string> capabilities, bool compatibilityVerified,
    std::shared_ptr<base::HttpClient> client) {
  base::Url url = TOVREL_TRY(validateLoopbackBackendURL(baseURL));
  if (!validBackendModel(model)) return base::fail("connected endpoint backend model is required");
  std::unique_ptr<ConnectedEndpointExecutor> e(new ConnectedEndpointExecutor());
  e->client_ = client ? std::move(client) : loopbackInferenceHTTPClient();
  e->privateKey_ = TOVREL_TRY(protocol::GeneratePayloadKey());
  e->backendURL_ = base::trimRight(url.toString(), "/");
  e->backendKey_ = apiKey;
  e->backendModel_ = model;
  e->capabilities_ = std::move(capabilities);
  e->compatibilityVerified_ = compatibilityVerified;
  return e;
}

base::Status ConnectedEndpointExecutor::Ready(const base::Context& ctx) {
  if (compatibilityVerified_) return {};
  TOVREL_TRYV(ProbeConnectedEndpoint(ctx, backendURL_, backendKey_, backendModel_));
  return {};
}

RelayTarget ConnectedEndpointExecutor::target() {
  base::HttpRequest auth;
  setBackendAuth(auth, backendKey_);
  RelayTarget target;
  target.client = client_.get();
  target.url = backendURL_ + std::string(es::kChatCompletionsPath);
  target.headers = std::move(auth.headers);
  target.model = backendModel_;
  target.capabilities = &capabilities_;
  return target;
}

base::Result<std::unique_ptr<LoopRequest>> ConnectedEndpointExecutor::Start(base::HttpLoop& loop,
                                                                            protocol::Message message,
                                                                            const ResponseSink& sink,
                                                                            const RelayOutput& output,
                                                                            LoopDone done) {
  return startRelay(loop, std::move(message), privateKey_, target(), sink, kConnectedIdentity, output,
                    std::move(done));
}

}  // namespace tovrel::provider
