// Verification of a downloaded copy of the repository index: gpgv checks InRelease against a
// keyring, and the signed text it puts out, with Packages, goes through VerifyIndex. Reads two
// files and runs gpgv; writes nothing. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/desktopupdate/index.h"

namespace tovrel::desktopupdate {

// The keyring of the repository's signing key, as the installed system package puts it.
inline constexpr std::string_view kArchiveKeyring = "/usr/share/keyrings/tovrel-archive-keyring.gpg";

inline constexpr std::string_view kSignatureText =
    "The update's signature could not be verified. Nothing was installed.";
inline constexpr std::string_view kPackageListText = "The update's package list is missing or too large.";

// Runs "gpgv --keyring <keyring> --output - <folder>/InRelease" (gpgv from the search path, within
// 10 seconds of ctx), then VerifyIndex on its output and <folder>/Packages. A keyring path that is
// not absolute is refused like a failed signature: gpgv would look a bare name up in its home.
base::Result<VerifiedPackage> Verify(const base::Context& ctx, const std::string& folder,
                                     const std::string& keyring, SystemTime now);

}  // namespace tovrel::desktopupdate
