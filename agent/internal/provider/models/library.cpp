#include "agent/internal/provider/models/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tovrel::provider {

using base::Error;
using base::Result;
using base::Status;

Result<std::string> expandHome(std::string_view path) {
  if (path != "~" && !base::hasPrefix(path, "~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::failWrap("resolve home directory", Error("$HOME is not defined"));
  }
  if (path == "~") return std::string(home);
  return base::joinPath(home, path.substr(2));
}

std::string modelsDirectory(std::string_view stateDirectory) {
  return base::joinPath(stateDirectory, "models");
}

std::vector<std::string> modelRootsWithDownloads(const std::vector<std::string>& roots,
                                                 std::string_view stateDirectory) {
  const std::string downloads = base::cleanPath(modelsDirectory(stateDirectory));
  struct stat st {};
  if (::stat(downloads.c_str(), &st) != 0) return roots;
  for (const auto& root : roots) {
    auto expanded = expandHome(root);
    if (expanded && base::cleanPath(*expanded) == downloads) return roots;
  }
  std::vector<std::string> out = roots;
  out.push_back(downloads);
  return out;
}

namespace {

bool isModelFileName(std::string_view name) {
  const std::string lower = base::toLowerASCII(name);
  // The extension is what follows the last dot: "x.gguf", not "x.gguf.part".
  const size_t dot = lower.rfind('.');
  return dot != std::string::npos && lower.compare(dot, std::string::npos, ".gguf") == 0 &&
         lower.find("mmproj") == std::string::npos;
}

// One walk over a root: never follows links, enters every folder and collects matching files.
class GGUFWalk {
 public:
  GGUFWalk(const std::string& root, std::set<std::string>& seen, std::vector<LocalModel>& found)
      : scanPrefix_("scan model root " + base::quote(root)), seen_(seen), found_(found) {}

  // Entries the walk cannot read fail with "scan model root <root>: ..."; a file that cannot be
  // named absolutely fails with that error alone.
  Status walk(const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return walkFolder(path);
    return consider(path, st);
  }

 private:
  Status walkFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return scanFailure(Error::fromErrno("open", path, errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return scanFailure(Error::fromErrno("open", path, err));
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    const int readErr = errno;
    ::closedir(dir);
    if (readErr != 0) return scanFailure(Error::fromErrno("readdirent", path, readErr));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string child = base::joinPath(path, name);
      struct stat st {};
      if (::lstat(child.c_str(), &st) != 0) {
        // Gone since the folder was read, or unreadable: the walk reports it.
        return scanFailure(Error::fromErrno("lstat", child, errno));
      }
      TOVREL_TRYV(walk(child, st));
    }
    return {};
  }

  Status consider(const std::string& path, const struct stat& st) {
    // Regular files and links to anything; a pipe or device with a model's name is no model.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return {};
    if (!isModelFileName(base::baseName(path))) return {};
    std::string absolute = TOVREL_TRY(base::absolutePath(path));
    if (!seen_.insert(absolute).second) return {};
    found_.push_back(LocalModel{std::move(absolute), static_cast<int64_t>(st.st_size)});
    return {};
  }

  Status scanFailure(const Error& e) const { return base::failWrap(scanPrefix_, e); }

  const std::string scanPrefix_;
  std::set<std::string>& seen_;
  std::vector<LocalModel>& found_;
};

}  // namespace

Result<std::vector<LocalModel>> DiscoverGGUF(const std::vector<std::string>& roots) {
  std::set<std::string> seen;
  std::vector<LocalModel> found;
  for (const auto& root : roots) {
    if (base::trimSpace(root).empty()) continue;
    const std::string expanded = TOVREL_TRY(expandHome(root));
    struct stat st {};
    if (::stat(expanded.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) continue;
      return base::failWrap("inspect model root " + base::quote(expanded),
                            Error::fromErrno("stat", expanded, err));
    }
    // The walk starts from the root as it is on disk: a root that is a link is not followed.
    if (::lstat(expanded.c_str(), &st) != 0) {
      return base::failWrap("scan model root " + base::quote(expanded),
                            Error::fromErrno("lstat", expanded, errno));
    }
    TOVREL_TRYV(GGUFWalk(expanded, seen, found).walk(expanded, st));
  }
  std::sort(found.begin(), found.end(),
            [](const LocalModel& a, const LocalModel& b) { return a.Path < b.Path; });
  return found;
}

}  // namespace tovrel::provider
