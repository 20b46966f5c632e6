/*
 * Applies process-wide restrictions in turn and stops at the first call that fails, leaving the
 * earlier ones in force.
 */
#include "agent/internal/provider/worker/worker_hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>

namespace tovrel::provider {

base::Status hardenWorkerProcess() {
  ::umask(077);

  // With the hard limit at 0 too, an unprivileged process cannot raise it again.
  const rlimit noCore{0, 0};
  if (::setrlimit(RLIMIT_CORE, &noCore) != 0) {
    return base::failWrap("disable worker core dumps", base::Error::fromErrno("setrlimit", "", errno));
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return base::failWrap("disable worker ptrace access", base::Error::fromErrno("prctl", "", errno));
  }
  // Cannot be unset, and is inherited across fork and execve.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return base::failWrap("lock worker privileges", base::Error::fromErrno("prctl", "", errno));
  }
  return {};
}

}  // namespace tovrel::provider
