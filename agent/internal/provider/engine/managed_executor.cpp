/*
 * Serves chat requests that arrive encrypted by passing them to a model backend at a validated
 * loopback address. The factory checks the configuration, fills in a missing HTTP client and
 * generates the private key that the executor keeps. Execute opens a message with that key, sets
 * the configured model in the body and hands the resulting POST, the response key and the sink to
 * proxyRequest.
 */
#include "agent/internal/provider/engine/managed_executor.h"

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/engine/engine_server.h"
#include "agent/internal/provider/engine/loopback.h"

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

base::Result<std::unique_ptr<managedBackendExecutor>> newManagedBackendExecutor(managedBackendExecutorConfig config) {
  auto url = validateLoopbackBackendURL(config.BackendURL);
  if (!url) {
    // Reached only after validation has failed, so that a blank address gets its own message
    // instead of the validator's.
    if (base::trimSpace(config.BackendURL).empty()) return base::fail("managed backend URL is required");
    return base::fail(url.error());
  }
  if (!config.HTTPClient) config.HTTPClient = loopbackInferenceHTTPClient();
  // Execute appends the request path directly to this text, so trailing slashes are cut once here.
  config.BackendURL = base::trimRight(url->toString(), "/");
  protocol::PayloadPrivateKey key = TOVREL_TRY(protocol::GeneratePayloadKey());
  return std::unique_ptr<managedBackendExecutor>(new managedBackendExecutor(std::move(config), std::move(key)));
}

base::Status managedBackendExecutor::Ready(const base::Context& ctx) {
  return CheckBackendHealth(ctx, config_.BackendURL, config_.BackendAPIKey);
}

base::Status managedBackendExecutor::Execute(const base::Context& ctx, const protocol::Message& message,
                                             const ResponseSink& sink) {
  protocol::DecryptedRequest opened =
      TOVREL_TRY(openRunRequest(message, privateKey_, config_.Capabilities, kManagedIdentity));
  protocol::SecretBytes body = TOVREL_TRY(rewriteModel(opened.Body.view(), config_.BackendModel));
  // The rewritten copy is all that is needed from here on, so the first plaintext is dropped
  // before any network work.
  opened.Body.clear();

  base::HttpRequest request;
  request.method = "POST";
  request.url = config_.BackendURL + std::string(es::kChatCompletionsPath);
  request.headers.emplace_back(es::kContentTypeHeader, es::kJSONContentType);
  if (!config_.BackendAPIKey.empty()) {
    request.headers.emplace_back(es::kAuthorizationHeader, es::bearer(config_.BackendAPIKey));
  }
  // The copy must come before the clear, because the view reads the storage of body.
  request.body.assign(body.view());
  body.clear();
  return proxyRequest(ctx, *config_.HTTPClient, std::move(request), message, opened.ResponseKey.view(), sink,
                      kManagedIdentity);
}

}  // namespace tovrel::provider
