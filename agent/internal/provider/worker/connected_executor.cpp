/*
 * Builds the executor that passes requests on to a server on loopback, and gives the shared relay
 * what is particular to it: identity, texts, readiness check and authorization headers. The
 * factory checks the URL and model before it generates a key pair, so bad settings fail early.
 */
#include "agent/internal/provider/worker/connected_executor.h"

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/identifiers.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/worker/connected_probes.h"

namespace tovrel::provider {

namespace {

// The level and variant must equal those of the request; a mismatch is reported as the prefix, a
// colon and the cause.
const RelayIdentity kConnectedIdentity{
    .securityLevel = protocol::kSecurityUnshielded,
    .executionVariant = protocol::kVariantConnectedEndpoint,
    .missingPayloadText = "connected endpoint executor requires an encrypted request",
    .identityPrefix = "connected endpoint executor",
    .requestFailedText = "connected backend request failed",
    .responseFailedText = "connected backend response failed",
};

}  // namespace

ConnectedEndpointExecutor::ConnectedEndpointExecutor(BackendExecutorConfig config,
                                                     protocol::PayloadPrivateKey key,
                                                     bool compatibilityVerified)
    : RelayExecutor(std::move(config), std::move(key), kConnectedIdentity),
      compatibilityVerified_(compatibilityVerified) {}

base::Result<std::unique_ptr<ConnectedEndpointExecutor>> newConnectedEndpointExecutor(
    std::string_view baseURL, std::string_view apiKey, std::string_view model,
    std::vector<std::string> capabilities, bool compatibilityVerified,
    std::shared_ptr<base::HttpClient> client) {
  base::Url url = TOVREL_TRY(validateLoopbackBackendURL(baseURL));
  if (!validBackendModel(model)) return base::fail("connected endpoint backend model is required");
  // A URL ending in "/v1/" is stored ending in "/v1", so paths can be appended with one slash.
  BackendExecutorConfig config{base::trimRight(url.toString(), "/"), std::string(apiKey), std::string(model),
                               std::move(capabilities),
                               client ? std::move(client) : loopbackInferenceHTTPClient()};
  protocol::PayloadPrivateKey key = TOVREL_TRY(protocol::GeneratePayloadKey());
  // The constructor is private, which std::make_unique could not reach; this function is a friend.
  return std::unique_ptr<ConnectedEndpointExecutor>(
      new ConnectedEndpointExecutor(std::move(config), std::move(key), compatibilityVerified));
}

base::Status ConnectedEndpointExecutor::Ready(const base::Context& ctx) {
  if (compatibilityVerified_) return {};
  // A failed probe's error is passed on unchanged.
  TOVREL_TRYV(
      ProbeConnectedEndpoint(ctx, config().BackendURL, config().BackendAPIKey, config().BackendModel));
  return {};
}

base::HttpHeaders ConnectedEndpointExecutor::authHeaders() const {
  // setBackendAuth writes into a request, so a temporary one collects the headers. A blank key
  // leaves them without Authorization.
  base::HttpRequest auth;
  setBackendAuth(auth, config().BackendAPIKey);
  return std::move(auth.headers);
}

}  // namespace tovrel::provider
