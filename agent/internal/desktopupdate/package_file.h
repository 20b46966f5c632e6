// Whether a stored package file is the one the signed index promises: read whole through SHA-256
// and compared in length and digest. Streams the file, so memory stays small. Thread-safe.
#pragma once

#include <string>

#include "agent/internal/base/error.h"
#include "agent/internal/desktopupdate/index.h"

namespace tovrel::desktopupdate {

// True when the file has exactly the promised size and digest; false when it differs or a read
// fails part way. Fails only when the file cannot be opened ("open <path>: <cause>").
base::Result<bool> packageFileMatches(const std::string& path, const VerifiedPackage& pkg);

}  // namespace tovrel::desktopupdate
