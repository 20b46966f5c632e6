// The engine installer: downloads the llama-server build that the manifest names for this
// computer, checks archive, unpacked tree and executable against the pinned digests, and only
// then activates it under <state>/backends/<version>/linux-amd64-<variant>; plus the inspection
// of an installed executable (digest and version). Functions keep no state and run on the
// caller's thread; two installations into one state directory at once are not supported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/provider/engine/manifest.h"
#include "agent/internal/provider/engine/profiles.h"

namespace tovrel::provider {

// A download that receives nothing for this long fails.
inline constexpr std::chrono::seconds kBackendDownloadStallTimeout{60};
// Time a "--version" run may take.
inline constexpr std::chrono::seconds kBackendVersionTimeout{20};
// Redirects one archive download may follow; each hop passes validateDownloadURL.
inline constexpr int kBackendDownloadMaxRedirects = 10;

// One installed, inspected build with its accelerator profile applied. A value independent of
// the manifest it came from.
struct InstalledBackend {
  std::string ExecutablePath;    // absolute path of llama-server
  std::string ExecutableSHA256;  // lower-case hex
  std::string TreeSHA256;        // the build's tree digest, lower case
  std::string RuntimeVersion;    // what "--version" reported
  std::string Variant;           // the build's variant as the manifest writes it
  std::string ProfileID;
  std::string Accelerator;
  std::vector<std::string> ProbeArguments;  // empty when the profile has none
  std::vector<std::string> ProbeContainsAny;
  std::vector<std::string> LaunchArguments;
  std::map<std::string, std::string> Environment;

  bool operator==(const InstalledBackend&) const = default;
};

// What inspectBackendExecutable found.
struct BackendExecutable {
  std::string Path;     // absolute
  std::string SHA256;   // lower-case hex
  std::string Version;  // the text after "version:"
};

// Installs (or finds installed) the build for options.Variant: a variant, a profile id, or ""
// / "auto" for the first variant of the detected hardware that has a linux/amd64 build. A build
// whose folder matches its tree digest is not downloaded again; otherwise every archive is
// downloaded (bounded by ctx), verified and unpacked into a temporary folder, which replaces the
// build folder only after its tree and executable were verified. The temporary folder and
// archive files are removed on every failure.
base::Result<InstalledBackend> ensureBackendInstalled(const base::Context& ctx,
                                                      const BackendInstallOptions& options,
                                                      const BackendManifest& manifest);

// The text after "version:" on the first line of "--version" output that begins with it; "" when
// no line does.
std::string parseEngineVersion(std::string_view output);

// Finds llama-server (name without "/": on PATH; empty: "llama-server"), hashes it, compares the
// digest with expectedSHA256 (ignoring case; empty skips the check) and runs it with
// "--version" in backendEnvironment(environment), within kBackendVersionTimeout or until ctx
// ends.
base::Result<BackendExecutable> inspectBackendExecutable(
    std::string_view name, std::string_view expectedSHA256,
    const std::map<std::string, std::string>& environment,
    const base::Context& ctx = base::Context::background());

// Downloads one archive into a temporary file in the state directory, verifies its digest and
// unpacks it into destination. progress receives the bytes of this archive read so far.
base::Status installBackendArchive(const base::Context& ctx, base::HttpClient& client,
                                   const std::string& stateDirectory, const std::string& destination,
                                   const std::function<void(int64_t)>& progress,
                                   const BackendManifestArchive& archive);

// GETs url into the open file fd (following at most kBackendDownloadMaxRedirects redirects,
// each checked by validateDownloadURL), refusing a status other than 200 ("HTTP %d") and more
// than limit bytes, then syncs the file. The caller closes fd.
base::Status downloadFile(const base::Context& ctx, base::HttpClient& client, const std::string& url, int fd,
                          int64_t limit, const std::function<void(int64_t)>& progress,
                          std::chrono::milliseconds stallTimeout = kBackendDownloadStallTimeout);

// Counts the bytes of a download stream as they pass and reports the running total.
struct ProgressReader {
  std::function<void(int64_t)> report;  // optional
  int64_t read = 0;

  void add(size_t n);
};

// SHA-256 of the file compared with expected, ignoring case:
// "checksum mismatch: expected %s, got %s".
base::Status verifyFileSHA256(const std::string& path, std::string_view expected);

// A plain rename of the verified temporary folder onto the build folder.
base::Status renameInstalledBackend(const std::string& from, const std::string& to);

// The installed record with the build's identity and fresh copies of the profile's lists.
InstalledBackend applyBackendProfile(InstalledBackend installed, const BackendManifestBuild& build,
                                     const BackendProfile& profile);

}  // namespace tovrel::provider
