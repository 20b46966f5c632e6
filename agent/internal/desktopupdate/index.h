// The signed index of the update repository: the release text (already checked by gpgv) and the
// package list it vouches for. VerifyIndex decides whether they are current and meant for this app
// on this computer, and which package file they promise. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/desktopupdate/release_date.h"

namespace tovrel::desktopupdate {

inline constexpr size_t kMaxIndexBytes = 1 << 20;                        // release text, Packages
inline constexpr int64_t kMaxPackageBytes = int64_t{128} * 1024 * 1024;  // package.deb
inline constexpr std::string_view kPackageName = "tovrel-provider";
inline constexpr std::string_view kPackagesPath = "main/binary-amd64/Packages";

inline constexpr std::string_view kForeignRepositoryText =
    "The update belongs to another repository or computer.";
inline constexpr std::string_view kExpiredText =
    "The update list has expired or this computer's clock is incorrect. Try checking again.";
inline constexpr std::string_view kIndexDamagedText = "The update list was damaged. Nothing was installed.";
inline constexpr std::string_view kInvalidDetailsText = "The signed update has invalid package details.";
inline constexpr std::string_view kNoPackageText = "no Tovrel Linux amd64 update in this repository";

// What the signed index promises for the app's package.
struct VerifiedPackage {
  std::string Version;   // matches the version pattern
  std::string Filename;  // "pool/main/t/tovrel-provider/tovrel-provider_<version>_amd64.deb"
  std::string SHA256;    // 64 lower-case hexadecimal digits
  int64_t Size = 0;      // 1 to kMaxPackageBytes
  bool operator==(const VerifiedPackage&) const = default;
};

using Stanza = std::map<std::string, std::string, std::less<>>;

// Parses one deb822 paragraph. Errors: "invalid continuation", "invalid package list",
// "duplicate package field".
base::Result<Stanza> fields(std::string_view text);

// The repository path of a version's package.
std::string packageFilename(std::string_view version);

// Checks the release text and the package list at the time now and picks the newest candidate.
base::Result<VerifiedPackage> VerifyIndex(std::string_view release, std::string_view packages,
                                          SystemTime now);

}  // namespace tovrel::desktopupdate
