/*
 * Brings a llama-server build that suits the machine into the state directory and checks that it
 * runs before handing it out. ensureBackendInstalled picks a build and profile from the manifest
 * and reuses the final folder when its tree digest matches. Otherwise it downloads each archive to
 * a temporary file, checks its digest, unpacks it into a temporary folder, checks the whole tree,
 * runs the executable for its version and only then renames the folder into place. The order
 * matters: nothing is unpacked or run before the digest given for it has matched.
 */
#include "agent/internal/provider/engine/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/download_url.h"
#include "agent/internal/provider/engine/archive.h"
#include "agent/internal/provider/host/hardware.h"

namespace tovrel::provider {

using base::Context;
using base::Error;
using base::fail;
using base::failWrap;
using base::quote;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kOS = "linux";
constexpr std::string_view kArch = "amd64";
constexpr size_t kVersionOutputCap = size_t{64} * 1024;
constexpr size_t kVersionOutputShown = 200;
constexpr int kTempNameAttempts = 100;

// Removes a path with everything under it when it goes out of scope, unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  // The result is dropped because a destructor has no one to report it to. After a successful
  // rename the path is gone and nothing is left to remove.
  ~RemoveOnExit() {
    if (!path_.empty()) (void)base::removeAll(path_);
  }

 private:
  std::string path_;
};

Status compareDigest(std::string_view expected, const std::string& got) {
  if (base::equalFoldASCII(expected, got)) return {};
  return fail("checksum mismatch: expected " + std::string(expected) + ", got " + got);
}

// Random decimal digits for temporary names.
Result<std::string> randomDigits() {
  // Four bytes give a number from 0 to 4,294,967,295, so a name gets one to ten digits. Names can
  // collide, which the callers handle by trying again.
  const std::string bytes = TOVREL_TRY(base::randomBytes(4));
  uint32_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return std::to_string(n);
}

// Creates a new folder <parent>/<prefix><digits> with mode 0700.
Result<std::string> makeTempFolder(const std::string& parent, std::string_view prefix) {
  // Creating the folder and finding the name taken are one step in mkdir, so no other process can
  // slip in between. A taken name leads to a new one; other errors end the loop at once.
  for (int attempt = 0;; ++attempt) {
    std::string path = base::joinPath(parent, std::string(prefix) + TOVREL_TRY(randomDigits()));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // On the hundredth try attempt is 99, and 99 + 1 reaches the limit, so EEXIST is reported
    // instead of looping on.
    if (errno != EEXIST || attempt + 1 >= kTempNameAttempts)
      return fail(Error::fromErrno("mkdir", path, errno));
  }
}

// Closing comes with fd, but the file stays on disk until someone removes path.
struct TempFile {
  base::UniqueFd fd;
  std::string path;
};

// Creates a new file <dir>/<prefix><digits> with mode 0600, open for reading and writing.
Result<TempFile> makeTempFile(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    const std::string path = base::joinPath(dir, std::string(prefix) + TOVREL_TRY(randomDigits()));
    // O_EXCL makes open fail when the name exists, even as a symbolic link, so an existing file is
    // not written over. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{base::UniqueFd(fd), path};
    if (errno != EEXIST || attempt + 1 >= kTempNameAttempts)
      return fail(Error::fromErrno("open", path, errno));
  }
}

const BackendManifestBuild* findLinuxBuild(const BackendManifest& manifest, std::string_view variant) {
  // The first match wins. The result points into the manifest, so the manifest must outlive it and
  // its list must not change meanwhile.
  for (const BackendManifestBuild& b : manifest.Builds) {
    if (b.OS == kOS && b.Arch == kArch && base::equalFoldASCII(b.Variant, variant)) return &b;
  }
  return nullptr;
}

// Where name is found: on PATH when it has no "/", else the path itself (which must be an
// executable file).
Result<std::string> findExecutable(const std::string& name) {
  if (name.find('/') == std::string::npos) {
    // An unset PATH is searched as an empty one, since a string must not be made from a null
    // pointer.
    const char* path = std::getenv("PATH");
    auto found = base::lookPath(name, path == nullptr ? "" : path);
    if (!found) return fail("exec: " + quote(name) + ": executable file not found in $PATH");
    return *found;
  }
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return fail(Error::fromErrno("stat", name, errno));
  // Folders usually carry execute bits too, so this test has to come before the next one to give
  // the right message.
  if (S_ISDIR(st.st_mode)) return fail("exec: " + quote(name) + ": is a directory");
  // One of the owner, group and other bits is enough; whether this user may run the file shows
  // only when it is started.
  if ((st.st_mode & 0111) == 0) return fail("exec: " + quote(name) + ": permission denied");
  return name;
}

Result<std::string> hashExecutable(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failWrap("open llama-server executable", Error::fromErrno("open", path, errno));
  base::Sha256 digest;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal may interrupt the read before any data came. Nothing was consumed, so trying
      // again loses nothing.
      if (errno == EINTR) continue;
      return failWrap("hash llama-server executable", Error::fromErrno("read", path, errno));
    }
    digest.update(buf, static_cast<size_t>(n));
  }
  // The descriptor is released first, so the destructor does not close the same number again, by
  // then perhaps another file's.
  if (::close(fd.release()) != 0) return fail(Error::fromErrno("close", path, errno));
  return digest.finishHex();
}

}  // namespace

// Takes the first line that starts with "version:" once trimmed and returns what follows those 8
// bytes: "version: 10069 (1a2b3c4d)" gives "10069 (1a2b3c4d)". Without such a line the result is
// "", which inspectBackendExecutable turns into an error.
std::string parseEngineVersion(std::string_view output) {
  for (const std::string& line : base::split(output, "\n")) {
    const std::string trimmed = base::trimSpace(line);
    if (base::hasPrefix(trimmed, "version:")) return base::trimSpace(std::string_view(trimmed).substr(8));
  }
  return "";
}

// The callback gets the running total, not the size of the piece: adding 10 and then 5 reports 10
// and 15.
void ProgressReader::add(size_t n) {
  if (n == 0) return;
  read += static_cast<int64_t>(n);
  if (report) report(read);
}

Status verifyFileSHA256(const std::string& path, std::string_view expected) {
  const std::string got = TOVREL_TRY(base::sha256FileHex(path));
  return compareDigest(expected, got);
}

Status renameInstalledBackend(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(Error::fromErrno("rename", from + " " + to, errno));
  return {};
}

InstalledBackend applyBackendProfile(InstalledBackend installed, const BackendManifestBuild& build,
                                     const BackendProfile& profile) {
  installed.TreeSHA256 = base::toLowerASCII(build.TreeSHA256);
  installed.Variant = build.Variant;
  installed.ProfileID = profile.ID;
  installed.Accelerator = profile.Accelerator;
  installed.ProbeArguments = profile.ProbeArguments;
  installed.ProbeContainsAny = profile.ProbeContainsAny;
  installed.LaunchArguments = profile.LaunchArguments;
  installed.Environment = profile.Environment;
  return installed;
}

Result<BackendExecutable> inspectBackendExecutable(std::string_view name, std::string_view expectedSHA256,
                                                   const std::map<std::string, std::string>& environment,
                                                   const Context& ctx) {
  const std::string wanted = name.empty() ? "llama-server" : std::string(name);
  auto found = findExecutable(wanted);
  if (!found) return failWrap("find llama-server executable", found.error());
  auto path = base::absolutePath(*found);
  if (!path) return failWrap("resolve llama-server executable", path.error());

  BackendExecutable exe;
  // Hashing and running both use this absolute path, so PATH is not searched a second time with
  // perhaps another result.
  exe.Path = *path;
  exe.SHA256 = TOVREL_TRY(hashExecutable(exe.Path));
  // Tested before the version run below, so a file with the wrong digest is not executed.
  if (!expectedSHA256.empty() && !base::equalFoldASCII(expectedSHA256, exe.SHA256)) {
    return fail("llama-server checksum mismatch: expected " + std::string(expectedSHA256) + ", got " +
                exe.SHA256);
  }

  base::ProcessSpec spec;
  spec.path = exe.Path;
  spec.argv = {exe.Path, "--version"};
  spec.env = backendEnvironment(environment);
  spec.newProcessGroup = true;  // a time-out kills whatever it started too
  auto [runCtx, cancel] = Context::withTimeout(ctx, kBackendVersionTimeout);
  auto run = base::runCommand(runCtx, std::move(spec), kVersionOutputCap);
  cancel();

  std::string output;
  std::optional<Error> failure;
  if (!run) {
    failure = run.error();
  } else {
    output = run->stdoutText;
    // The version may stand on either stream, and the parser goes by lines. Without the added
    // newline, "abc" on one stream and "version: 1" on the other would join into "abcversion: 1"
    // and not be found.
    if (!output.empty() && !run->stderrText.empty() && output.back() != '\n') output += '\n';
    output += run->stderrText;
    if (!run->status.success()) failure = Error(run->status.describe());
  }
  if (failure) {
    std::string shown = base::trimSpace(output);
    if (shown.empty()) return failWrap("read llama-server version", *failure);
    // What the program printed goes into the message, cut to 200 bytes at a character boundary.
    if (shown.size() > kVersionOutputShown) shown = base::truncateUTF8(shown, kVersionOutputShown) + "…";
    return fail(
        Error::wrapWithText("read llama-server version: " + failure->text() + ": " + shown, *failure));
  }
  exe.Version = parseEngineVersion(output);
  if (exe.Version.empty()) return fail("llama-server did not report a parseable version");
  return exe;
}

Status downloadFile(const Context& ctx, base::HttpClient& client, const std::string& url, int fd,
                    int64_t limit, const std::function<void(int64_t)>& progress,
                    std::chrono::milliseconds stallTimeout) {
  // The callbacks below refer to written and counter on this stack frame, so they must not be used
  // after downloadFile has returned.
  ProgressReader counter{progress};
  int64_t written = 0;
  base::HttpRequest request;
  request.method = "GET";
  request.url = url;
  // A check of the first address alone would let a redirect lead elsewhere, so each next one has
  // to pass the rule too.
  request.redirectRule = [](const base::Url& next) { return validateDownloadURL(next.toString()); };
  request.maxRedirects = kBackendDownloadMaxRedirects;
  request.stallTimeout = stallTimeout;
  request.onResponse = [](long status, const base::HttpHeaders&) -> Status {
    if (status != 200) return fail("HTTP " + std::to_string(status));
    return {};
  };
  request.onBody = [&](std::string_view piece) -> Status {
    // Tested before writing, so the file does not grow past limit. With a limit of 100 and 90
    // written, a piece of 10 is still taken and one of 11 refused.
    if (written + static_cast<int64_t>(piece.size()) > limit)
      return fail("backend archive exceeds size limit");
    TOVREL_TRYV(base::writeAll(fd, piece));
    written += static_cast<int64_t>(piece.size());
    counter.add(piece.size());
    return {};
  };
  TOVREL_TRYV(client.perform(ctx, request));
  // Forces the data to disk, so an error the kernel had put off shows up here and not after the
  // download was reported as done.
  if (::fsync(fd) != 0) return fail(Error::fromErrno("sync", "", errno));
  return {};
}

Status installBackendArchive(const Context& ctx, base::HttpClient& client, const std::string& stateDirectory,
                             const std::string& destination, const std::function<void(int64_t)>& progress,
                             const BackendManifestArchive& archive) {
  // The folder is created only after a first failure, whatever its reason. When the second try
  // fails too, its error is the one returned.
  auto file = makeTempFile(stateDirectory, "backend-archive-");
  if (!file) {
    TOVREL_TRYV(base::makeDirs(stateDirectory, 0700));
    file = makeTempFile(stateDirectory, "backend-archive-");
    if (!file) return std::unexpected(file.error());
  }
  // From here on the archive goes on every return, after success too, since only the unpacked
  // files are needed.
  RemoveOnExit removeFile(file->path);

  if (auto st = downloadFile(ctx, client, archive.URL, file->fd.get(), kMaxBackendArchiveBytes, progress);
      !st) {
    return failWrap("download backend archive", st.error());
  }
  // Later steps open the file again by its path. Closing by hand lets a close error be reported,
  // which a destructor could not do.
  if (::close(file->fd.release()) != 0) return fail(Error::fromErrno("close", file->path, errno));
  if (auto st = verifyFileSHA256(file->path, archive.ArchiveSHA256); !st) {
    return failWrap("verify backend archive", st.error());
  }
  return extractArchive(file->path, destination, archive.ArchiveFormat);
}

Result<InstalledBackend> ensureBackendInstalled(const Context& ctx, const BackendInstallOptions& options,
                                                const BackendManifest& manifest) {
  std::shared_ptr<base::HttpClient> client =
      options.HTTPClient ? options.HTTPClient : base::HttpClient::createForInternet();
  const HardwareInfo hardware = options.Hardware ? *options.Hardware : DetectHardware();

  std::string variant = options.Variant;
  if (variant.empty() || variant == "auto") {
    variant.clear();
    // The first candidate that the manifest has a build for wins, so their order decides.
    for (const std::string& candidate : BackendVariantCandidates(hardware, "")) {
      if (findLinuxBuild(manifest, candidate) != nullptr) {
        variant = candidate;
        break;
      }
    }
    if (variant.empty()) {
      return fail("backend manifest has no compatible " + std::string(kOS) + "/" + std::string(kArch) +
                  " build");
    }
  }

  const std::string wanted = base::toLowerASCII(base::trimSpace(variant));
  std::string wantedVariant = wanted;
  // The name may be a profile's ID or a variant, and profiles are tried first. The name asked for
  // stays in wanted, because selectBackendProfile still gets it after the ID has been replaced by
  // a variant here.
  for (const BackendProfile& p : manifest.Profiles) {
    if (base::equalFoldASCII(p.ID, wanted)) {
      wantedVariant = p.Variant;
      break;
    }
  }
  const BackendManifestBuild* build = findLinuxBuild(manifest, wantedVariant);
  if (build == nullptr) {
    return fail("backend manifest has no " + std::string(kOS) + "/" + std::string(kArch) +
                " variant or profile " + quote(variant));
  }
  const BackendProfile profile = selectBackendProfile(manifest, *build, wanted, hardware);

  // All addresses are checked before a folder is made or a byte fetched, so a bad one among
  // several costs no download.
  for (const BackendManifestArchive& archive : build->archives()) {
    if (auto st = validateDownloadURL(archive.URL); !st)
      return failWrap("invalid backend archive URL", st.error());
  }

  const std::string versionDir =
      base::joinPath(base::joinPath(options.StateDirectory, "backends"), manifest.Version);
  // Uses the manifest's spelling of the variant, so a name given in other letter case leads to the
  // same folder.
  const std::string finalDir = base::joinPath(versionDir, "linux-amd64-" + build->Variant);
  const std::string finalExecutable = TOVREL_TRY(safeArchivePath(finalDir, build->ExecutablePath));

  // Serves three folders in turn: the one found in place, the freshly unpacked one and the renamed
  // one. Each call hashes and runs the executable again.
  auto installedAt = [&](const std::string& executable) -> Result<InstalledBackend> {
    const BackendExecutable exe =
        TOVREL_TRY(inspectBackendExecutable(executable, build->ExecutableSHA256, profile.Environment, ctx));
    InstalledBackend installed;
    installed.ExecutablePath = exe.Path;
    installed.ExecutableSHA256 = exe.SHA256;
    installed.RuntimeVersion = exe.Version;
    return applyBackendProfile(std::move(installed), *build, profile);
  };

  // An intact tree decides alone whether the build is installed; a tree that matches with an
  // unusable executable is reported, not reinstalled.
  if (verifyBackendTree(finalDir, build->TreeSHA256)) {
    auto installed = installedAt(finalExecutable);
    if (!installed)
      return failWrap("installed backend " + quote(build->Variant) + " is not usable", installed.error());
    return installed;
  }

  const int64_t total = build->DownloadBytes();
  if (options.Logger) {
    options.Logger->info("engine download started",
                         {{"engine", build->Variant}, {"version", manifest.Version}, {"bytes", total}});
  }
  const auto began = std::chrono::steady_clock::now();
  // Kept in a lambda so that its many error returns all meet at the log lines below.
  auto download = [&]() -> Result<InstalledBackend> {
    if (auto st = base::makeDirs(versionDir, 0700); !st)
      return failWrap("create backend directory", st.error());
    // Made beside the final folder, because rename cannot move a folder to another file system.
    const std::string tempDir = TOVREL_TRY(makeTempFolder(versionDir, ".backend-install-"));
    RemoveOnExit removeTemp(tempDir);

    int64_t before = 0;
    for (const BackendManifestArchive& archive : build->archives()) {
      std::function<void(int64_t)> progress;
      if (options.Progress) {
        // A copy of before is captured and stays this archive's starting point. After a first
        // archive of 100 bytes, 20 bytes of the second are reported as 120.
        progress = [&, before](int64_t read) { options.Progress(before + read, total); };
      }
      TOVREL_TRYV(installBackendArchive(ctx, *client, options.StateDirectory, tempDir, progress, archive));
      before += archive.ArchiveBytes;
    }

    // Each archive has matched its own digest already; this one covers what they make up together
    // in the shared folder.
    if (auto st = verifyBackendTree(tempDir, build->TreeSHA256); !st) {
      return failWrap("verify installed backend tree", st.error());
    }
    const std::string tempExecutable = TOVREL_TRY(safeArchivePath(tempDir, build->ExecutablePath));
    // The new build has to run here before the old folder is touched, so a failed attempt leaves
    // that folder as it was.
    if (auto st = installedAt(tempExecutable); !st) return failWrap("verify installed backend", st.error());

    // The old folder has to go first, since rename cannot replace one that has content.
    TOVREL_TRYV(base::removeAll(finalDir));
    if (auto st = renameInstalledBackend(tempDir, finalDir); !st) {
      return failWrap("activate backend installation", st.error());
    }
    // Inspected again because the earlier result named the temporary path, which no longer exists.
    return installedAt(finalExecutable);
  };
  auto downloaded = download();
  if (options.Logger && downloaded) {
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    options.Logger->info("engine download finished",
                         {{"engine", build->Variant}, {"version", manifest.Version}, {"ms", took.count()}});
  } else if (options.Logger) {
    options.Logger->warn("engine download failed",
                         {{"engine", build->Variant}, {"error", downloaded.error().text()}});
  }
  return downloaded;
}

}  // namespace tovrel::provider
