// The first step of every worker process, before it reads anything: files it creates are
// private to its user, it leaves no core file, other processes of the same user can neither
// trace it nor read its memory, and nothing it runs can gain privileges.
// Changes the whole process; call once, from the worker's main thread.
#pragma once

#include "agent/internal/base/error.h"

namespace tovrel::provider {

// File-mode mask 077, core-file limit 0 (soft and hard), not dumpable, no new privileges.
// Failures: "disable worker core dumps: ...", "disable worker ptrace access: ...",
// "lock worker privileges: ...".
base::Status hardenWorkerProcess();

}  // namespace tovrel::provider
