/*
 * Wraps POSIX file calls so that failures come back as errors carrying the operation, the path and
 * errno. Whole-file replacement goes through a temporary file in the target's folder, which is
 * renamed into place once it is written and closed. Tree removal works relative to open folder
 * descriptors and does not follow links found inside the tree. The path functions work on text
 * alone, and the disk functions build their names with them.
 */
#include "agent/internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace tovrel::base {
namespace {

// The default for err is read at the call, so no other system call may come between the failure
// and sysFail; where one does, the caller saves errno and passes it.
std::unexpected<Error> sysFail(std::string_view op, std::string_view path, int err = errno) {
  return std::unexpected(Error::fromErrno(op, path, err));
}

uint32_t randomNumber() {
  uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // Only the name's uniqueness depends on it, and O_EXCL guards that.
    v = static_cast<uint32_t>(::getpid()) * 2654435761u ^
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return v;
}

// Creates <dir>/<prefix><random>.tmp with O_EXCL and mode 0600, retrying on a name clash.
Result<std::pair<UniqueFd, std::string>> createTemp(const std::string& dir, const std::string& prefix) {
  // Only a name clash is retried, with a new number each time; another failure such as a missing
  // folder is returned at once.
  for (int attempt = 0;; ++attempt) {
    std::string name = joinPath(dir, prefix + std::to_string(randomNumber()) + ".tmp");
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(UniqueFd(fd), std::move(name));
    if (errno != EEXIST || attempt >= 10000) return sysFail("open", name);
  }
}

Status closeFd(UniqueFd& fd, const std::string& path) {
  // Ownership is given up before the close. Otherwise the UniqueFd would close the same number
  // again later, when it may already belong to another file.
  int raw = fd.release();
  // The descriptor is gone after close whatever it returns; EINTR is not retried.
  if (::close(raw) != 0 && errno != EINTR) return sysFail("close", path);
  return {};
}

Status writeAllTo(int fd, std::string_view data, const std::string& path) {
  auto r = writeAll(fd, data);
  // writeAll knows no path, so its error is rebuilt from errno: "write: <reason>" becomes "write
  // <path>: <reason>".
  if (!r) return sysFail("write", path, r.error().sysErrno());
  return {};
}

Status writeTempFile(UniqueFd& fd, const std::string& tmp, std::string_view data,
                     const AtomicWriteOptions& opts) {
  // The mode is set on the descriptor, which the umask does not affect, and before data goes in,
  // so the contents are not exposed under another mode.
  if (::fchmod(fd.get(), opts.mode) != 0) return sysFail("chmod", tmp);
  TOVREL_TRYV(writeAllTo(fd.get(), data, tmp));
  if (opts.sync && ::fsync(fd.get()) != 0) return sysFail("sync", tmp);
  return closeFd(fd, tmp);
}

// Removes the entry `name` of the open folder dirFd, a folder with all its contents.
Status removeAt(int dirFd, const std::string& name, const std::string& shown) {
  // Trying unlink first removes files and links without looking at their type; a link is removed
  // itself, not its target. A folder answers EISDIR on Linux, or EPERM as POSIX has it.
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == ENOENT) return {};
  if (err != EISDIR && err != EPERM) return sysFail("unlinkat", shown, err);
  // O_NOFOLLOW keeps the walk in the tree even if the entry has become a link since the unlink
  // attempt.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Not a folder after all (EPERM from unlink on a file): report the unlink failure.
    if (errno == ENOTDIR || errno == ELOOP) return sysFail("unlinkat", shown, err);
    return sysFail("open", shown);
  }
  // On success the DIR owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return sysFail("fdopendir", shown, e);
  }
  // Names are collected before anything is deleted, because removing entries during readdir can
  // change what it returns.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* ent = ::readdir(dir)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int readErr = errno;
  Status result;
  if (readErr != 0) result = sysFail("readdirent", shown, readErr);
  // One entry that fails does not stop the others. The first error is kept and returned, and the
  // folder itself is then left in place.
  for (const auto& n : names) {
    auto r = removeAt(::dirfd(dir), n, joinPath(shown, n));
    if (!r && result) result = r;
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return sysFail("unlinkat", shown);
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  // Resetting to the number already held must not close it, or the object would keep a dead
  // descriptor.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", "");
    }
    // A short write leaves the rest for the next round: if 4 of 10 bytes were taken, 6 remain.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void removeLeftoverTempFiles(const std::string& dir, std::string_view tempPrefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(tempPrefix) || !name.ends_with(".tmp")) continue;
    // For prefix ".tmp-" and name ".tmp-123.tmp" the length is 12 - 5 - 4 = 3, giving "123". If
    // prefix and suffix overlap, the subtraction wraps and substr yields the rest of the name,
    // which is empty or not all digits, so the entry is skipped.
    const std::string_view digits = name.substr(tempPrefix.size(), name.size() - tempPrefix.size() - 4);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat st = {};
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

Status writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts) {
  const std::string what = opts.what.empty() ? baseName(path) : opts.what;
  auto wrapped = [&](std::string_view verb, const Error& e) {
    return opts.wrapErrors ? Error::wrap(std::string(verb) + " " + what, e) : e;
  };
  // The temporary file shares the target's folder because rename cannot cross file systems.
  auto created = createTemp(dirName(path), opts.tempPrefix);
  if (!created) return std::unexpected(wrapped("create", created.error()));
  auto& [fd, tmp] = *created;
  Status st = writeTempFile(fd, tmp, data, opts);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = std::unexpected(wrapped("install", Error::fromErrno("rename", tmp + " " + path, errno)));
  }
  if (!st) {
    // The descriptor is still open only if a step before the close failed; after closeFd this does
    // nothing.
    fd.reset();
    ::unlink(tmp.c_str());
  }
  return st;
}

Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return sysFail("open", path);
  // open applies the mode only to a file it creates, and cuts it by the umask; fchmod covers an
  // existing file too.
  if (::fchmod(fd.get(), mode) != 0) return sysFail("chmod", path);
  TOVREL_TRYV(writeAllTo(fd.get(), data, path));
  return closeFd(fd, path);
}

Result<std::string> readFileBounded(const std::string& path, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysFail("open", path);
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation, so a failed fstat is ignored. The limit is checked
  // against the bytes really read, which also covers a file that grows or reports size 0.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), maxBytes) + 1);
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", path);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return fail(path + ": file is larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return sysFail("mkdir", path, ENOENT);
  if (isDirectory(path)) return {};
  std::string clean = cleanPath(path);
  // Each ancestor in turn, from the top.
  for (size_t pos = clean[0] == '/' ? 1 : 0; pos <= clean.size(); ++pos) {
    // Stops only at the end of an element: "/a/b" starts at 1 and makes "/a" at 2, then "/a/b" at
    // 4.
    if (pos != clean.size() && clean[pos] != '/') continue;
    std::string prefix = clean.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) == 0) {
      if (::chmod(prefix.c_str(), mode) != 0) return sysFail("chmod", prefix);
      continue;
    }
    int err = errno;
    // EEXIST also comes for a file or a link. isDirectory follows links, so a link to a folder is
    // accepted, while a file is reported as ENOTDIR.
    if (err == EEXIST) {
      if (isDirectory(prefix)) continue;
      return sysFail("mkdir", prefix, ENOTDIR);
    }
    // An existing ancestor we may not write into is fine as long as it exists.
    if ((err == EACCES || err == EPERM || err == EROFS) && isDirectory(prefix)) continue;
    return sysFail("mkdir", prefix, err);
  }
  return {};
}

bool pathExists(const std::string& path) {
  // stat follows links, so a dangling link counts as missing, as does a path that cannot be
  // examined.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return sysFail("getwd", "");
    cwd.resize(cwd.size() * 2);
  }
  return cleanPath(joinPath(cwd.data(), path));
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r is the read position; dotdot is the length of out that a later ".." may not cut into. For
  // "abc/../../def" the first ".." removes "abc", the second is kept and sets dotdot to 2, and the
  // result is "../def".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element with its slash. At the root there is nothing to drop, so "/../abc"
      // becomes "/abc".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string dirName(std::string_view path) {
  size_t i = path.size();
  while (i > 0 && path[i - 1] != '/') --i;
  // Cuts after the last slash, then cleans: "abc/def/" gives "abc/def", and "abc" leaves nothing,
  // which becomes ".".
  return cleanPath(path.substr(0, i));
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Without this case, an empty first part would turn "b" into the absolute "/b".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

Status removeAll(const std::string& path) {
  if (path.empty()) return {};
  // "x/." and "x/.." name a folder through itself or its parent; refuse them as Go does.
  std::string base = baseName(path);
  if (base == "." || base == "..") return sysFail("RemoveAll", path, EINVAL);
  return removeAt(AT_FDCWD, path, path);
}

}  // namespace tovrel::base
