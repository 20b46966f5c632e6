// The environment and executables that process.h declares: environment lists, the $PATH lookup
// and the path of this process's own image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agent/internal/base/process.h"

// Edits environments as plain lists of KEY=value strings and finds executables, by name or through
// the kernel's link to the running image. The list editors work on their own by-value copy and
// return it, and they share one key test with envLookup. No state is kept between calls: the
// process environment, the file system and the link are read afresh each time.
extern char** environ;

namespace tovrel::base {

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  // environ itself can be null, as after clearenv(), so it is tested before its first entry.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string envValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  // An unset variable and one set to nothing look alike here; envLookup on currentEnvironment()
  // tells them apart.
  return value != nullptr ? value : "";
}

namespace {
bool hasKey(std::string_view entry, std::string_view key) {
  // The size test comes first, so that the index stays in range. The '=' test keeps key "A" from
  // matching "AB=2", where entry[1] is 'B'.
  return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=';
}
}  // namespace

std::vector<std::string> envWithout(std::vector<std::string> env, std::string_view key) {
  std::erase_if(env, [&](const std::string& e) { return hasKey(e, key); });
  return env;
}

std::vector<std::string> envWith(std::vector<std::string> env, std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return hasKey(e, key); });
  if (it == env.end()) {
    env.push_back(std::move(entry));
    return env;
  }
  *it = std::move(entry);
  // The new entry matches the key too, so the removal of later repeats starts after it.
  env.erase(std::remove_if(std::next(it), env.end(), [&](const std::string& e) { return hasKey(e, key); }),
            env.end());
  return env;
}

std::optional<std::string> envLookup(const std::vector<std::string>& env, std::string_view key) {
  // The last entry wins, as it does when a child is started from a list with repeats.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (hasKey(*it, key)) return it->substr(key.size() + 1);
  }
  return std::nullopt;
}

namespace {
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS checks with the effective user and group, as execve does; the default would use the
  // real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}
}  // namespace

std::optional<std::string> lookPath(std::string_view name, std::string_view pathList) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    return std::nullopt;
  }
  size_t start = 0;
  for (;;) {
    size_t colon = pathList.find(':', start);
    // "::relative:/a" yields "", "", "relative" and "/a". An empty list yields one empty entry and
    // so finds nothing.
    std::string_view dir =
        pathList.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Empty and relative entries would find programs in whatever folder we happen to be in.
    if (!dir.empty() && dir.front() == '/') {
      std::string path(dir);
      if (path.back() != '/') path += '/';
      path += name;
      if (isExecutableFile(path)) return path;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

Result<std::string> selfImage() {
  std::string link(kSelfImage);
  char first;
  // One byte is enough: readlink cuts the target short without failing, so success shows that the
  // link can be read.
  if (::readlink(link.c_str(), &first, 1) < 0) return fail(Error::fromErrno("readlink", link, errno));
  return link;
}

Result<std::string> selfExecutable() {
  const std::string link(kSelfImage);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return fail(Error::fromErrno("readlink", link, errno));
  // A full buffer may hold a cut-off path, since readlink does not report truncation.
  if (static_cast<size_t>(n) == sizeof buf) return fail("readlink " + link + ": path too long");
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    // A file that really has such a name is the running image itself.
    struct stat image {};
    struct stat named {};
    // Same device and inode mean that the suffix belongs to the file's real name. Otherwise one
    // mark is removed, so "prog (deleted) (deleted)" becomes "prog (deleted)".
    const bool namedSo = ::stat(link.c_str(), &image) == 0 && ::stat(path.c_str(), &named) == 0 &&
                         image.st_dev == named.st_dev && image.st_ino == named.st_ino;
    if (!namedSo) path.resize(path.size() - kDeleted.size());
  }
  return path;
}

}  // namespace tovrel::base
