// The single-owner lock of the state directory: an exclusive, non-blocking flock on
// desktop-owner.lock, held from the first request that gets it until release_owner_lock or the
// end of the process. The caller of acquire_owner_lock holds the owner_lock field's lock.
#pragma once

#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/base/files.h"

namespace tovrel::desktop {

struct AppState;

// Opens (creating, mode 0600) and locks desktop-owner.lock in stateDir into `held`.
base::Status acquire_owner_lock(const std::string& stateDir, base::UniqueFd& held);
// Closes the held descriptor, if any; false when the field's lock is poisoned.
bool release_owner_lock(AppState& state);

}  // namespace tovrel::desktop
