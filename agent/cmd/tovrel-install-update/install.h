// The root installer's work: a prepared update copied from the caller's staged folder into a
// private folder of root's, verified again there, compared with the package's own control fields
// and the installed version, and installed with apt-get. Single-threaded; it changes the
// process environment (reset to a fixed one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace tovrel::installer {

// Where the installer finds its keyring, its tools and its private folder. The program always
// uses these defaults; only tests of this library replace them.
struct InstallerPaths {
  std::string keyring = "/usr/share/keyrings/tovrel-archive-keyring.gpg";
  std::string tempDir = "/var/tmp";
  std::string dpkgDeb = "/usr/bin/dpkg-deb";
  std::string dpkgQuery = "/usr/bin/dpkg-query";
  std::string aptGet = "/usr/bin/apt-get";
};

inline constexpr std::string_view kUsageText = "Use Tovrel's Update button.";

// A user id written as an unsigned 32-bit decimal number over the whole text (no sign, no spaces).
std::optional<uint32_t> parseCallerUid(std::string_view text);

// Copies the staged file `name`, opened through the confined root `stagedDir`, to `copyPath`, when
// it is a regular file of the caller holding 1 to limit bytes.
base::Status copyOwned(int stagedDir, const std::string& name, const std::string& copyPath, uint32_t caller,
                       int64_t limit);

// Installs the update staged in folder; the caller's identity comes from PKEXEC_UID.
base::Status install(const std::string& folder, const InstallerPaths& paths = {});

}  // namespace tovrel::installer
