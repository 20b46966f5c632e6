/*
 * Builds the relay executor for the agent's own engine and supplies what the shared relay leaves
 * open: identity and error texts, health check and authorization header. The factory settles URL,
 * HTTP client and key pair before the object exists, since the settings stay fixed afterwards.
 */
#include "agent/internal/provider/worker/managed_executor.h"

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/engine_server.h"
#include "agent/internal/provider/common/loopback.h"

namespace tovrel::provider {

namespace es = engineserver;

namespace {

// RelayExecutor keeps a reference to this object, so it must outlive the executors; a local passed
// in its place would dangle.
const RelayIdentity kManagedIdentity{
    .securityLevel = protocol::kSecurityShielded,
    .executionVariant = protocol::kVariantNativeManaged,
    .missingPayloadText = "managed executor requires an encrypted request",
    .identityPrefix = "managed executor",
    .requestFailedText = "local backend request failed",
    .responseFailedText = "local backend response failed",
};

}  // namespace

ManagedBackendExecutor::ManagedBackendExecutor(ManagedBackendExecutorConfig config,
                                               protocol::PayloadPrivateKey key)
    : RelayExecutor(std::move(config), std::move(key), kManagedIdentity) {}

base::Result<std::unique_ptr<ManagedBackendExecutor>> newManagedBackendExecutor(
    ManagedBackendExecutorConfig config) {
  auto url = validateLoopbackBackendURL(config.BackendURL);
  if (!url) {
    // A blank URL gets its own text; other refusals pass on the rule's error.
    if (base::trimSpace(config.BackendURL).empty()) return base::fail("managed backend URL is required");
    return base::fail(url.error());
  }
  if (!config.HTTPClient) config.HTTPClient = loopbackInferenceHTTPClient();
  // Start appends the endpoint path directly to this string, so a trailing slash would give a
  // double one.
  config.BackendURL = base::trimRight(url->toString(), "/");
  protocol::PayloadPrivateKey key = TOVREL_TRY(protocol::GeneratePayloadKey());
  return std::unique_ptr<ManagedBackendExecutor>(
      new ManagedBackendExecutor(std::move(config), std::move(key)));
}

base::Status ManagedBackendExecutor::Ready(const base::Context& ctx) {
  return CheckBackendHealth(ctx, config().BackendURL, config().BackendAPIKey);
}

base::HttpHeaders ManagedBackendExecutor::authHeaders() const {
  base::HttpHeaders headers;
  // Without a key no header is sent at all, rather than a bearer header with nothing in it.
  if (!config().BackendAPIKey.empty())
    headers.emplace_back(es::kAuthorizationHeader, es::bearer(config().BackendAPIKey));
  return headers;
}

}  // namespace tovrel::provider
