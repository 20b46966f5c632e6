// For tests only: a signed update repository made with Debian's own tools at test time. A
// SigningKey is a throw-away ed25519 key without passphrase in a short private GNUPGHOME; packages
// are built with dpkg-deb, listed with dpkg-scanpackages, and the release text, with dates the test
// chooses, is inline-signed with gpg --clearsign. Nothing here is kept between runs. One test
// thread uses an object at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"

namespace tovrel::testing {

using SystemTime = std::chrono::system_clock::time_point;

class SigningKey {
 public:
  // Makes the key in a new folder under /tmp (short: gpg-agent's socket lives there).
  static base::Result<SigningKey> create(std::string_view name = "Tovrel Test Archive");
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;
  ~SigningKey();  // stops gpg-agent and removes the folder

  const std::string& home() const { return home_; }
  // The public key as a binary keyring, and as an ASCII-armoured one.
  const std::string& keyring() const { return keyring_; }
  const std::string& armouredKeyring() const { return armoured_; }

  // The text inline-signed (gpg --clearsign).
  base::Result<std::string> clearsign(std::string_view text) const;

 private:
  SigningKey() = default;
  std::string home_, keyring_, armoured_;
};

// The control fields of one test package; the package holds one small file of `padding` bytes.
struct TestPackage {
  std::string version;
  std::string name = "tovrel-provider";
  std::string architecture = "amd64";
  size_t padding = 64;
};

// Builds the package with dpkg-deb into <root>/pool/main/t/tovrel-provider/ under the name
// apt would give it; returns its path.
base::Result<std::string> buildTestPackage(const std::string& root, const TestPackage& package);

// The package list of everything under <root>/pool (dpkg-scanpackages --multiversion).
base::Result<std::string> scanPackages(const std::string& root);

// "Sat, 14 Nov 2026 10:00:00 UTC" (zone "UTC"), or with "+0000" when numericZone.
std::string releaseDate(SystemTime t, bool numericZone = false);

struct ReleaseFields {
  std::string origin = "Tovrel";
  std::string suite = "stable";
  std::string architectures = "amd64";
  std::string date;        // default: now
  std::string validUntil;  // default: now + 7 days
};

// A release text that lists the package list's size and digest under main/binary-amd64/Packages.
std::string releaseText(const ReleaseFields& fields, std::string_view packages);

// A whole repository tree under root: pool/..., dists/stable/main/binary-amd64/Packages and
// dists/stable/InRelease, signed by key.
struct TestRepository {
  std::string root;
  std::string packages;  // the list's text
  std::string inRelease;
  std::string packagePath(std::string_view version) const;
};
base::Result<TestRepository> writeTestRepository(const std::string& root, const SigningKey& key,
                                                 const std::vector<TestPackage>& packages,
                                                 const ReleaseFields& fields = {});

// Copies a package file that exists already (a real build of the app, say) into <root>/pool under
// the name apt would give it, from its own control fields; returns its version.
base::Result<std::string> addPackageFile(const std::string& root, const std::string& deb);

// The repository of what <root>/pool holds: its package list and release text, signed by key,
// written under <root>/dists/stable.
base::Result<TestRepository> signTestRepository(const std::string& root, const SigningKey& key,
                                                const ReleaseFields& fields = {});

// Copies InRelease, Packages and the version's package into folder (made when missing) as
// InRelease, Packages and package.deb, the way the agent stages an update.
base::Status stageTestUpdate(const TestRepository& repository, std::string_view version,
                             const std::string& folder);

}  // namespace tovrel::testing
