/*
 * Installs a staged app update as root on behalf of the user who asked through polkit. The staged
 * files belong to that user and can change at any moment, so they are first copied into a private
 * folder, and the checks and apt-get work on that copy alone. Signature, package bytes, package
 * identity and version are checked in that order, and any failure returns before apt-get starts.
 * The private folder is removed on every return.
 */
#include "agent/cmd/tovrel-install-update/install.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "agent/internal/base/context.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/process.h"
#include "agent/internal/base/text.h"
#include "agent/internal/desktopupdate/package_file.h"
#include "agent/internal/desktopupdate/verify.h"
#include "agent/internal/desktopupdate/version.h"

namespace tovrel::installer {

using base::fail;

namespace {

// Shared by the signature check and both dpkg queries. The apt-get run is not covered.
constexpr auto kCheckLimit = std::chrono::seconds(300);
constexpr size_t kToolOutputCap = size_t{64} * 1024;
constexpr size_t kCopyBuffer = 1 << 20;

// A file name inside the staged folder and the largest size in bytes accepted for it.
struct StagedFile {
  const char* name;
  int64_t limit;
};
constexpr StagedFile kStagedFiles[] = {
    {"InRelease", static_cast<int64_t>(desktopupdate::kMaxIndexBytes)},
    {"Packages", static_cast<int64_t>(desktopupdate::kMaxIndexBytes)},
    {"package.deb", desktopupdate::kMaxPackageBytes},
};

// Reads errno, so it must be called right after the failed system call.
base::Error systemError(std::string_view op, std::string_view path) {
  return base::Error::fromErrno(op, path, errno);
}

// Removes the private folder with everything in it when it goes out of scope.
class PrivateFolder {
 public:
  explicit PrivateFolder(std::string path) : path_(std::move(path)) {}
  ~PrivateFolder() { (void)base::removeAll(path_); }
  // Not copyable, because a second object would remove the folder while the first still uses it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void resetEnvironment() {
  ::clearenv();
  ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ::setenv("HOME", "/root", 1);
  ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
  ::setenv("LC_ALL", "C", 1);
}

// A tool's standard output when it succeeds.
std::optional<std::string> toolOutput(const base::Context& ctx, const std::vector<std::string>& argv) {
  base::ProcessSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  spec.env = base::currentEnvironment();
  auto run = base::runCommand(ctx, std::move(spec), kToolOutputCap);
  // Output cut at the cap counts as failure, so a partial answer is never compared.
  if (!run || !run->status.success() || run->truncated) return std::nullopt;
  return std::move(run->stdoutText);
}

base::Status runAptGet(const InstallerPaths& paths, const std::string& deb) {
  const std::string failed =
      "Linux could not finish installing the update. Close other package managers and try again.";
  base::ProcessSpec spec;
  spec.path = paths.aptGet;
  spec.argv = {paths.aptGet,
               "install",
               "--yes",
               "--only-upgrade",
               "--no-remove",
               "--no-install-recommends",
               "-o",
               "Dpkg::Options::=--force-confold",
               "-o",
               "Acquire::http::Timeout=30",
               "-o",
               "Acquire::https::Timeout=30",
               deb};
  spec.env = base::currentEnvironment();
  spec.stdoutMode = base::Stdio::kInherit;
  spec.stderrMode = base::Stdio::kInherit;
  auto process = base::Process::start(spec);
  if (!process) return fail(failed);
  // Waits without a deadline, since stopping apt-get midway could leave the package half
  // installed.
  auto status = process->wait(base::Context::background());
  if (!status || !status->success()) return fail(failed);
  return {};
}

}  // namespace

// Accepts plain decimal digits only: no sign, no spaces, not empty.
std::optional<uint32_t> parseCallerUid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v cannot overflow its 64 bits. 4294967295 is accepted and
    // 4294967296 is not.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

base::Status copyOwned(int stagedDir, const std::string& name, const std::string& copyPath, uint32_t caller,
                       int64_t limit) {
  open_how how = {};
  // O_NOFOLLOW refuses a link as the last part of the name, and O_NONBLOCK keeps the open from
  // hanging on a FIFO before the file type is checked.
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Treats stagedDir as the root directory, so an absolute path, ".." or link cannot lead outside
  // it.
  how.resolve = RESOLVE_IN_ROOT;
  base::UniqueFd in(static_cast<int>(::syscall(SYS_openat2, stagedDir, name.c_str(), &how, sizeof how)));
  if (!in) return fail("The staged update is missing or has an unsafe file.");
  struct stat st = {};
  // Asks about the open descriptor, not the name, so the checks hold for the very file that is
  // read below.
  if (::fstat(in.get(), &st) != 0) return fail(systemError("stat", name));
  if (!S_ISREG(st.st_mode) || st.st_uid != caller || st.st_size < 1 || st.st_size > limit) {
    return fail("The staged update has an unsafe owner, size or file type.");
  }
  base::UniqueFd out(::open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(systemError("open", copyPath));

  const std::string failed = "Could not copy the update safely.";
  auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  int64_t copied = 0;
  while (copied <= limit) {
    // Asks for up to one byte past the limit, to notice a file that grew after fstat. With a limit
    // of 10, an 11th byte makes copied 11, which ends the loop and fails the check below.
    const size_t want = static_cast<size_t>(std::min<int64_t>(kCopyBuffer, limit + 1 - copied));
    const ssize_t n = ::read(in.get(), buffer.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(failed);
    if (n == 0) break;
    if (!base::writeAll(out.get(), std::string_view(buffer.get(), static_cast<size_t>(n))))
      return fail(failed);
    copied += n;
  }
  // A late write error can show up at close, so its result counts. Releasing the descriptor first
  // prevents a second close.
  if (::close(out.release()) != 0 || copied > limit) return fail(failed);
  return {};
}

base::Status install(const std::string& folder, const InstallerPaths& paths) {
  if (::geteuid() != 0) return fail("Use Tovrel's Update button to request permission to install.");
  const char* uidText = std::getenv("PKEXEC_UID");
  // Must come before resetEnvironment(), which clears PKEXEC_UID.
  const auto caller = parseCallerUid(uidText == nullptr ? "" : uidText);
  if (!caller) return fail("The installer did not receive the caller's identity from polkit.");
  resetEnvironment();
  if (folder.empty() || folder[0] != '/') return fail("Invalid update directory.");

  // Held open so that all three files come from the same folder, even if its path is renamed or
  // replaced meanwhile.
  base::UniqueFd staged(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!staged) return fail(systemError("open", folder));
  std::string tmpl = base::joinPath(paths.tempDir, "tovrel-update-XXXXXX");
  // Fills in the name inside tmpl and creates the folder with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(systemError("mkdtemp", tmpl));
  const PrivateFolder copy(tmpl);

  for (const auto& file : kStagedFiles) {
    TOVREL_TRYV(
        copyOwned(staged.get(), file.name, base::joinPath(copy.path(), file.name), *caller, file.limit));
  }
  const std::string deb = base::joinPath(copy.path(), "package.deb");

  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kCheckLimit);
  const auto pkg =
      TOVREL_TRY(desktopupdate::Verify(ctx, copy.path(), paths.keyring, std::chrono::system_clock::now()));
  const bool matches = TOVREL_TRY(desktopupdate::packageFileMatches(deb, pkg));
  if (!matches) return fail("The update was damaged. Nothing was installed.");

  const auto fields = toolOutput(
      ctx, {paths.dpkgDeb, "--show", "--showformat=${Package}\n${Architecture}\n${Version}\n", deb});
  // An empty optional differs from any string, so a failed dpkg-deb is refused here too. For
  // 0.12.0 the output must be tovrel-provider, amd64 and 0.12.0, each on its own line.
  if (fields != "tovrel-provider\namd64\n" + pkg.Version + "\n") {
    return fail("The signed package does not match this app and computer.");
  }
  const auto installed =
      toolOutput(ctx, {paths.dpkgQuery, "--show", "--showformat=${Version}", "tovrel-provider"});
  // A failed query, as when the package is not installed, is refused as well.
  if (!installed || !desktopupdate::Newer(pkg.Version, base::trimSpace(*installed))) {
    return fail("This update is not newer than the installed app. Check for updates again.");
  }
  cancel();
  return runAptGet(paths, deb);
}

}  // namespace tovrel::installer
