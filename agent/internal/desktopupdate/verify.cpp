#include "agent/internal/desktopupdate/verify.h"

#include <chrono>

#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"

namespace tovrel::desktopupdate {

using base::fail;

namespace {

constexpr auto kGpgvLimit = std::chrono::seconds(10);

// gpgv's signed text, or nullopt when it did not vouch for it.
std::optional<std::string> signedText(const base::Context& parent, const std::string& folder,
                                      const std::string& keyring) {
  if (!keyring.starts_with('/')) return std::nullopt;
  auto [ctx, cancel] = base::Context::withTimeout(parent, kGpgvLimit);
  base::ProcessSpec spec;
  spec.path = "gpgv";
  spec.argv = {"gpgv", "--keyring", keyring, "--output", "-", base::joinPath(folder, "InRelease")};
  // The desktop app's control secret, when the agent has one, is no business of gpgv's.
  spec.env = base::envWithout(base::currentEnvironment(), "TOVREL_PROVIDER_CONTROL_TOKEN");
  // One byte over the limit tells an oversized text from one that just fits.
  auto run = base::runCommand(ctx, std::move(spec), kMaxIndexBytes + 1);
  cancel();
  if (!run || !run->status.success() || run->stdoutText.size() > kMaxIndexBytes) return std::nullopt;
  return std::move(run->stdoutText);
}

}  // namespace

base::Result<VerifiedPackage> Verify(const base::Context& ctx, const std::string& folder,
                                     const std::string& keyring, SystemTime now) {
  auto release = signedText(ctx, folder, keyring);
  if (!release) return fail(std::string(kSignatureText));
  auto packages = base::readFileBounded(base::joinPath(folder, "Packages"), kMaxIndexBytes);
  if (!packages) return fail(std::string(kPackageListText));
  return VerifyIndex(*release, *packages, now);
}

}  // namespace tovrel::desktopupdate
