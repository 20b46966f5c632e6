// The work of one app update check or preparation once the repository's address and the node
// token are known: the update area in the state directory, a fresh prepared folder, the signed
// index downloaded and verified, and for a preparation the package downloaded and checked.
// Callers serialise calls (the controller's update lock); the function keeps no state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/provider/update/app_update.h"
#include "agent/internal/provider/update/app_update_download.h"

namespace tovrel::provider {

inline constexpr auto kAppUpdateBudget = std::chrono::seconds(90);
inline constexpr std::string_view kUpdateDamagedText =
    "The update was damaged. Nothing was installed. Try downloading again.";

struct AppUpdateSource {
  std::string baseURL;  // the pairing origin + "/api/provider/device/updates/linux/"
  std::string token;    // the node token; secret
  std::shared_ptr<base::HttpClient> client;
};

struct AppUpdateSettings {
  std::string stateDirectory;
  std::string keyring;  // the archive keyring
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds requestLimit{kAppUpdateRequestLimit};
};

// Steps after the credential: a 90-second budget under ctx, "updates" (0700) in the state
// directory with every earlier "prepared-*" folder removed, a new prepared folder that is removed
// again on every way out unless a newer package was staged in it (prepare). `result` has
// current_version and supported set already and is filled in.
base::Status runAppUpdate(const base::Context& ctx, const AppUpdateSource& source,
                          const AppUpdateSettings& settings, bool prepare, AppUpdate& result);

// Removes every folder (not a link) in updatesDir whose name is longer than "prepared-" and begins
// with it; failed removals are ignored. Errors: listing the folder.
base::Status removePreparedFolders(const std::string& updatesDir);

}  // namespace tovrel::provider
