// Model identity: the canonical id "hnwk_" + 26 base32 characters that names a managed model to
// the gateway, and the identity cache model-identities.json in the state directory, which keeps
// each model file's SHA-256 by absolute path, size and modification time so that a file is hashed
// again only when it changes. Thread-safe: one process-wide lock guards the cache file; hashing
// runs outside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace tovrel::provider {

inline constexpr std::string_view kModelIdentityCacheFile = "model-identities.json";
// The name prefix of the cache's temporary files in the state directory.
inline constexpr std::string_view kModelIdentityTempPrefix = "model-identities-";
inline constexpr int64_t kModelIdentityVersion = 1;

// "hnwk_" and the first 26 lower-case base32 characters of the SHA-256 of the identity text built
// from the digest and the runtime version, both taken verbatim.
std::string canonicalModelID(std::string_view artifactSHA256, std::string_view runtimeVersion);

// The file's SHA-256 (lower-case hex): from the cache when an entry for its absolute path has the
// file's size and modification time, else hashed (cancellable through ctx between reads) and
// recorded. A digest that cannot be recorded fails the call.
// Errors: "resolve model path: ...", "inspect model artifact: ...", "open model artifact: ...",
// "hash model artifact: ...", or the recording's own.
base::Result<std::string> CachedArtifactSHA256(const base::Context& ctx, std::string_view modelPath,
                                               std::string_view stateDirectory);

// Records a digest already known (after a verified download), lower-cased; "artifact hash is
// invalid" unless it is 32 bytes of hex.
base::Status RememberArtifactSHA256(std::string_view modelPath, std::string_view sha256Hex,
                                    std::string_view stateDirectory);

struct CanonicalModelIdentity {
  std::string ModelID;         // "hnwk_..."
  std::string ArtifactSHA256;  // lower-case hex

  bool operator==(const CanonicalModelIdentity&) const = default;
};

// The canonical id of a model file for an engine release; the digest comes through the cache and
// its hashing is never cancelled. "runtime version is required for canonical model identity" when
// the version is blank.
base::Result<CanonicalModelIdentity> CachedCanonicalModelIdentity(std::string_view modelPath,
                                                                  std::string_view runtimeVersion,
                                                                  std::string_view stateDirectory);

}  // namespace tovrel::provider
