// Files: atomic replace, folders with modes, bounded reads. Errors read like Go's os errors
// ("open <path>: no such file or directory") and keep errno for Error::isNotExist().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace tovrel::base {

struct AtomicWriteOptions {
  mode_t mode = 0600;
  bool sync = true;                  // fsync the file before the rename
  std::string tempPrefix = ".tmp-";  // the temporary file is <dir>/<tempPrefix><random>.tmp
  std::string what = "";             // names the file in "create <what>" and "install <what>";
                                     // empty: path's base name
  bool wrapErrors = true;            // false: the creation and rename errors come unwrapped
};

// Writes data to a new temporary file in path's folder (mode, write, optional fsync, close) and
// renames it onto path. On any failure the temporary file is removed and path is untouched.
// Errors: "create <what>: open <temp>: ...", plain "chmod/write/sync/close <temp>: ..." errors,
// "install <what>: rename <temp> <path>: ...".
Status writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});

// Removes the temporary files that writeFileAtomic with this tempPrefix left in dir when the
// process ended between creating and renaming one (<dir>/<tempPrefix><digits>.tmp, regular files
// only). Best effort: a missing folder or a file that cannot be removed is skipped.
void removeLeftoverTempFiles(const std::string& dir, std::string_view tempPrefix);

// Creates or truncates path with the mode (applied with fchmod too) and writes data in place.
Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode = 0600);

// Reads at most maxBytes; a larger file fails with "<path>: file is larger than <max> bytes".
Result<std::string> readFileBounded(const std::string& path, size_t maxBytes);

// mkdir -p; folders it creates get mode (umask still applies only as the OS does; the mode is
// set with chmod after creation). Existing folders are left as they are.
Status makeDirs(const std::string& path, mode_t mode = 0700);

bool pathExists(const std::string& path);
bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);
std::string dirName(std::string_view path);   // Go filepath.Dir
std::string baseName(std::string_view path);  // Go filepath.Base
std::string joinPath(std::string_view a, std::string_view b);
// Go filepath.Clean.
std::string cleanPath(std::string_view path);
// Go filepath.Abs: the path made absolute against the working folder and cleaned; links are not
// resolved. Errors: "getwd: ...".
Result<std::string> absolutePath(std::string_view path);
// Removes a file or a whole tree; a missing path is no error.
Status removeAll(const std::string& path);

// A descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release();
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes all bytes (retrying on EINTR and short writes).
Status writeAll(int fd, std::string_view data);

}  // namespace tovrel::base
