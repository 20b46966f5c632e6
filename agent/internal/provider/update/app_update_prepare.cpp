/*
 * Takes an update check from download to verdict, with a folder on disk as its workspace.
 * runAppUpdate clears the leftovers of earlier runs, makes a fresh folder, fetches the index files
 * into it and has them verified; the version, size and package path used afterwards come from that
 * verified result. For a preparation the package is then fetched and compared with it. A
 * FolderGuard deletes the folder on return unless the last step is reached, which is also where
 * Directory is set.
 */
#include "agent/internal/provider/update/app_update_prepare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/desktopupdate/package_file.h"
#include "agent/internal/desktopupdate/verify.h"
#include "agent/internal/desktopupdate/version.h"
#include "agent/internal/provider/update/app_update_download.h"

namespace tovrel::provider {

using base::fail;

namespace {

constexpr std::string_view kPreparedPrefix = "prepared-";
constexpr int kNameTries = 10000;

// A new folder "prepared-<random decimal>" in updatesDir, mode 0700; an existing name is never used.
base::Result<std::string> makePreparedFolder(const std::string& updatesDir) {
  // A name already taken draws another number; a different mkdir error ends the loop at once.
  // mkdir itself tests whether the name is free, which leaves no gap between looking and creating.
  for (int i = 0; i < kNameTries; ++i) {
    const std::string bytes = TOVREL_TRY(base::randomBytes(4));
    uint32_t n = 0;
    // The four bytes are read in the machine's byte order: 01 00 00 00 gives prepared-1 on a
    // little-endian one.
    std::memcpy(&n, bytes.data(), sizeof n);
    std::string path = base::joinPath(updatesDir, std::string(kPreparedPrefix) + std::to_string(n));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return fail(base::Error::fromErrno("mkdir", path, errno));
  }
  return fail(base::Error::fromErrno("mkdir", base::joinPath(updatesDir, "prepared-*"), EEXIST));
}

// Removes the folder when it goes out of scope, unless kept.
class FolderGuard {
 public:
  explicit FolderGuard(std::string path) : path_(std::move(path)) {}
  ~FolderGuard() {
    if (!path_.empty()) (void)base::removeAll(path_);
  }
  // A copy would remove the folder even after the original was told to keep it.
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  // An empty path is the mark for kept, which the destructor tests.
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

base::Status removePreparedFolders(const std::string& updatesDir) {
  DIR* dir = ::opendir(updatesDir.c_str());
  if (dir == nullptr) return fail(base::Error::fromErrno("open", updatesDir, errno));
  // Names are gathered first and removed after closedir, so the folder does not change while it is
  // being read.
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= kPreparedPrefix.size() || !name.starts_with(kPreparedPrefix)) continue;
    struct stat st = {};
    // The entry itself is examined, not what it points to, so a link to a folder fails S_ISDIR and
    // stays.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      found.emplace_back(name);
    }
  }
  ::closedir(dir);
  for (const auto& name : found) (void)base::removeAll(base::joinPath(updatesDir, name));
  return {};
}

base::Status runAppUpdate(const base::Context& parent, const AppUpdateSource& source,
                          const AppUpdateSettings& settings, bool prepare, AppUpdate& result) {
  // At the default 45 seconds a request, three slow downloads could take 135; the shared context
  // ends them at 90.
  auto [ctx, cancel] = base::Context::withTimeout(parent, kAppUpdateBudget);
  const std::string updates = base::joinPath(settings.stateDirectory, "updates");
  TOVREL_TRYV(base::makeDirs(updates, 0700));
  // This also drops a folder handed out by an earlier preparation, even when the present call is a
  // mere check or fails later.
  TOVREL_TRYV(removePreparedFolders(updates));
  const std::string folder = TOVREL_TRY(makePreparedFolder(updates));
  FolderGuard guard(folder);

  auto fetch = [&](std::string_view repositoryPath, std::string_view name, int64_t limit) {
    return downloadAppUpdate(ctx, *source.client, source.baseURL, source.token, repositoryPath,
                             base::joinPath(folder, name), limit, settings.requestLimit);
  };
  TOVREL_TRYV(fetch("dists/stable/InRelease", "InRelease", desktopupdate::kMaxIndexBytes));
  TOVREL_TRYV(fetch("dists/stable/main/binary-amd64/Packages", "Packages", desktopupdate::kMaxIndexBytes));
  const auto pkg = TOVREL_TRY(desktopupdate::Verify(ctx, folder, settings.keyring, settings.now()));
  // Filled in before the package is fetched, so a preparation that fails later still leaves the
  // version and size in result.
  result.LatestVersion = pkg.Version;
  result.SizeBytes = pkg.Size;
  result.Available = desktopupdate::Newer(pkg.Version, result.CurrentVersion);
  // Returning without keep lets the guard delete the index files along with the folder.
  if (!prepare || !result.Available) return {};

  // The verified size serves as the limit, so a longer package is cut off while downloading; a
  // shorter one is left to the match below.
  TOVREL_TRYV(fetch(pkg.Filename, "package.deb", pkg.Size));
  const bool matches =
      TOVREL_TRY(desktopupdate::packageFileMatches(base::joinPath(folder, "package.deb"), pkg));
  if (!matches) return fail(std::string(kUpdateDamagedText));
  result.Directory = folder;
  // From here on the folder outlives the call, and the next run's clearing removes it.
  guard.keep();
  return {};
}

}  // namespace tovrel::provider
