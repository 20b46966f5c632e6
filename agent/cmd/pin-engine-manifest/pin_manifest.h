// Pinning the engine build manifest to the published archives, for a release: each linux/amd64
// archive the manifest names is downloaded, checked against its declared size and (unless the
// manifest carries the placeholder digest) its digest, unpacked by the installer's own unpacker,
// and the tree and executable digests that the installer will demand are written into the
// document. Runs on the caller's thread; the work folder is the caller's.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"

namespace tovrel::provider {

struct ManifestPinOptions {
  std::shared_ptr<base::HttpClient> client;             // required
  std::string workDirectory;                            // a private folder for archives and trees
  std::function<void(const std::string& line)> report;  // one line per finding; optional
};

// The document (one JSON object, a valid manifest) with every linux/amd64 build's `tree_sha256`
// and `executable_sha256` computed from its archives, and each placeholder `archive_sha256` of
// those builds replaced by the digest of the archive downloaded. Everything else is kept as it
// is; the result is written with two-space indentation, keys in their order, and a final newline.
// The first failure stops and is returned prefixed by the build ("linux/amd64/cpu: ...").
base::Result<std::string> pinBackendManifest(const base::Context& ctx, std::string_view document,
                                             const ManifestPinOptions& options);

}  // namespace tovrel::provider
