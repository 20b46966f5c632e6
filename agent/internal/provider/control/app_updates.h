// The app update check of the controller: the update repository's address and the node token
// from the saved link, then the check and, when asked, the staging of the newer package. One check
// or preparation at a time; thread-safe.
#pragma once

#include <functional>
#include <mutex>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/provider/control/controller_config.h"
#include "agent/internal/provider/gateway/node_credential.h"
#include "agent/internal/provider/update/app_update.h"
#include "agent/internal/provider/update/app_update_prepare.h"

namespace tovrel::provider {

class AppUpdates {
 public:
  // options outlives the updates; credential returns the saved link (empty when not paired).
  // Without options' HTTPClient, each check makes a client of its own with the request limit and
  // the environment's proxy.
  AppUpdates(const AgentControllerConfig& options, std::function<NodeCredential()> credential)
      : options_(options), credential_(std::move(credential)) {}

  // Checks the update repository for a newer app version; with prepare, also stages its package
  // in a new prepared folder whose path the result's directory holds. Errors: the link and
  // address texts, the repository's, the verification's, the file system's.
  base::Result<AppUpdate> Check(const base::Context& ctx, bool prepare);

 private:
  // The update repository's address, the node token and the client, from the saved credential.
  base::Result<AppUpdateSource> source() const;

  const AgentControllerConfig& options_;
  const std::function<NodeCredential()> credential_;
  std::mutex mu_;  // one check or preparation at a time
};

}  // namespace tovrel::provider
