// The engine build manifest: which prebuilt llama-server archives exist for which computer, the
// digests every archive, unpacked tree and executable must match, and the accelerator profiles;
// the copy carried in the agent, its strict reading and validation, and the choice of a profile
// for a build. Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/log.h"
#include "agent/internal/provider/common/host_types.h"
#include "agent/internal/provider/engine/profiles.h"

namespace tovrel::provider {

// Largest archive a build may declare, and the download limit of one archive: 4 GiB.
inline constexpr int64_t kMaxBackendArchiveBytes = int64_t{4} << 30;

// One archive of a build.
struct BackendManifestArchive {
  std::string URL;            // url
  std::string ArchiveFormat;  // archive_format: "tar.gz", "tgz" or "zip"
  std::string ArchiveSHA256;  // archive_sha256: 64 hex digits
  int64_t ArchiveBytes = 0;   // archive_bytes: declared size

  bool operator==(const BackendManifestArchive&) const = default;
};

// One downloadable build.
struct BackendManifestBuild {
  std::string OS;                                     // os, e.g. "linux"
  std::string Arch;                                   // arch, e.g. "amd64"
  std::string Variant;                                // variant, e.g. "vulkan"; names the install folder
  std::string URL;                                    // url of the main archive
  std::string ArchiveFormat;                          // archive_format
  std::string ArchiveSHA256;                          // archive_sha256
  int64_t ArchiveBytes = 0;                           // archive_bytes
  std::vector<BackendManifestArchive> ExtraArchives;  // extra_archives: unpacked after the main one
  std::string ExecutablePath;                         // executable_path, relative to the install folder
  std::string ExecutableSHA256;                       // executable_sha256
  std::string TreeSHA256;                             // tree_sha256: digest of the whole unpacked folder

  // The main archive, then the extra ones in their order.
  std::vector<BackendManifestArchive> archives() const;
  // Sum of the declared sizes of archives().
  int64_t DownloadBytes() const;

  bool operator==(const BackendManifestBuild&) const = default;
};

struct BackendManifest {
  std::string Version;  // version, e.g. "llama.cpp-b10069"; names the folder under backends
  std::vector<BackendManifestBuild> Builds;
  std::vector<BackendProfile> Profiles;

  bool operator==(const BackendManifest&) const = default;
};

// Options of reading the manifest and installing a build. readBackendManifest reads
// StateDirectory and EmbeddedManifest; the installer reads all of them.
struct BackendInstallOptions {
  std::string EmbeddedManifest;  // the manifest document (EmbeddedBackendManifest() in the agent)
  std::string Variant;           // a build variant, a profile id, or "" / "auto"
  std::string StateDirectory;    // required
  // Used for all downloads; absent: a default client without an overall time limit.
  std::shared_ptr<base::HttpClient> HTTPClient;
  // (bytes downloaded so far, total bytes of the build) while archives download.
  std::function<void(int64_t, int64_t)> Progress;
  // The computer to install for; absent: detected once per installation.
  std::optional<HardwareInfo> Hardware;
  // Where a download's start and end are told; absent: nowhere.
  std::shared_ptr<base::Logger> Logger;
};

// A fresh copy of the manifest carried in the agent.
std::string EmbeddedBackendManifest();

// Decodes one manifest object strictly (undefined keys and wrong types refused) from the first
// JSON value of the text; what follows it is not examined. Errors: "decode backend manifest: %w".
base::Result<BackendManifest> decodeBackendManifest(std::string_view document);

// "state directory is required", then decodeBackendManifest of EmbeddedManifest, then
// "backend manifest version is required", then validateBackendManifest.
base::Result<BackendManifest> readBackendManifest(const BackendInstallOptions& options);

base::Status validateBackendManifest(const std::string& version,
                                     const std::vector<BackendManifestBuild>& builds,
                                     const std::vector<BackendProfile>& profiles);

// Hexadecimal (either case) of exactly 32 bytes.
bool validHash(std::string_view text);

// The profile for a build: one named by `requested` (exact id), else the highest priority among
// the build's profiles that fit the hardware (all of the build's profiles when none fits), else
// a plain profile named after the variant. Never fails.
BackendProfile selectBackendProfile(const BackendManifest& manifest, const BackendManifestBuild& build,
                                    std::string_view requested, const HardwareInfo& hardware);

// Whether a profile fits the computer; the architecture is not used.
bool profileMatchesHardware(std::string_view os, std::string_view arch, const std::vector<GPUDevice>& gpus,
                            const BackendProfile& profile);

// Whether the list holds the id, both compared lower-cased after one leading "0x" is removed.
bool containsHardwareID(const std::vector<std::string>& ids, std::string_view id);

}  // namespace tovrel::provider
