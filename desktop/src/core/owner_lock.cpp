/*
 * Claims a state directory by keeping a locked descriptor open, and gives it up by closing that
 * descriptor under the field's lock.
 */
#include "desktop/src/core/owner_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "desktop/src/core/app_state.h"
#include "desktop/src/core/state_paths.h"

namespace tovrel::desktop {

base::Status acquire_owner_lock(const std::string& stateDir, base::UniqueFd& held) {
  const std::string path = join_path(stateDir, "desktop-owner.lock");
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return base::fail(std::strerror(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return base::fail("Another Tovrel desktop app owns this provider. Close that app first.");
  }
  // Reached only when both open and flock succeeded; on failure the local descriptor closes itself
  // and held keeps its earlier value.
  held = std::move(fd);
  return {};
}

bool release_owner_lock(AppState& state) {
  auto held = state.owner_lock.lock();
  if (!held) return false;
  (*held)->reset();
  return true;
}

}  // namespace tovrel::desktop
