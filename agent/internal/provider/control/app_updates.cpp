/*
 * Turns the saved link into an update source and runs the check with it. Each run builds its
 * source and settings afresh under one lock, and runAppUpdate completes the result that Check has
 * begun.
 */
#include "agent/internal/provider/control/app_updates.h"

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/http.h"
#include "agent/internal/desktopupdate/verify.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/gateway/pairing.h"

namespace tovrel::provider {

using base::fail;

// Asks for the credential on each call, so a link changed since the last check takes effect. Token
// and node ID must both be present.
base::Result<AppUpdateSource> AppUpdates::source() const {
  NodeCredential credential = credential_();
  if (credential.Token.empty() || credential.NodeID.empty()) {
    return fail("Link this computer to your Tovrel account to check for updates.");
  }
  auto origin = normalizePairingGateway(pairingHTTPOrigin(credential.Gateway));
  if (!origin) return fail("The saved Tovrel address is invalid. Link this computer again.");
  AppUpdateSource source;
  source.baseURL = *origin + "/api/provider/device/updates/linux/";
  source.token = std::move(credential.Token);
  if (options_.HTTPClient) {
    source.client = options_.HTTPClient;
  } else {
    // Never follows a redirect: the node token goes to the repository's own origin only.
    base::HttpClientOptions http;
    http.timeout = options_.Updates.RequestLimit;
    http.environmentProxy = true;
    source.client = base::HttpClient::create(http);
  }
  return source;
}

base::Result<AppUpdate> AppUpdates::Check(const base::Context& ctx, bool prepare) {
  AppUpdate result;
  result.CurrentVersion = options_.Runtime.RunnerVersion;
  result.Supported = true;
  // Taken before the credential is read, so a caller that had to wait uses the link as it stands
  // when its turn comes.
  std::lock_guard update(mu_);
  AppUpdateSource source = TOVREL_TRY(this->source());
  AppUpdateSettings settings;
  settings.stateDirectory = options_.StateDirectory;
  settings.keyring = options_.Updates.Keyring.empty() ? std::string(desktopupdate::kArchiveKeyring)
                                                      : options_.Updates.Keyring;
  settings.now = options_.Now;
  settings.requestLimit = options_.Updates.RequestLimit;
  auto done = runAppUpdate(ctx, source, settings, prepare, result);
  // Wiped before the outcome is tested, so a failed run clears the token as well.
  base::secureZero(source.token);
  if (!done) return fail(done.error());
  return result;
}

}  // namespace tovrel::provider
