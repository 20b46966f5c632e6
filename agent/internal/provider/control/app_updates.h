// The app update check of the controller: the update repository's address and the node token
// from the saved link, then the check and, when asked, the staging of the newer package. One check
// or preparation at a time; thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/provider/control/controller_config.h"
#include "agent/internal/provider/gateway/node_credential.h"
#include "agent/internal/provider/update/app_update.h"
#include "agent/internal/provider/update/app_update_prepare.h"

namespace tovrel::provider {

class AppUpdates {
 public:
  // credential returns the saved link (empty when not paired); client may be null (then a client
  // of its own per check, with the request limit and the environment's proxy).
  AppUpdates(AppUpdateOptions options, std::string stateDirectory, std::string currentVersion,
             std::function<SystemTime()> now, std::shared_ptr<base::HttpClient> client,
             std::function<NodeCredential()> credential)
      : options_(std::move(options)),
        stateDirectory_(std::move(stateDirectory)),
        currentVersion_(std::move(currentVersion)),
        now_(std::move(now)),
        client_(std::move(client)),
        credential_(std::move(credential)) {}

  // Checks the update repository for a newer app version; with prepare, also stages its package
  // in a new prepared folder whose path the result's directory holds. Errors: the link and
  // address texts, the repository's, the verification's, the file system's.
  base::Result<AppUpdate> Check(const base::Context& ctx, bool prepare);

 private:
  // The update repository's address, the node token and the client, from the saved credential.
  base::Result<AppUpdateSource> source() const;

  const AppUpdateOptions options_;
  const std::string stateDirectory_;
  const std::string currentVersion_;
  const std::function<SystemTime()> now_;
  const std::shared_ptr<base::HttpClient> client_;
  const std::function<NodeCredential()> credential_;
  std::mutex mu_;  // one check or preparation at a time
};

}  // namespace tovrel::provider
