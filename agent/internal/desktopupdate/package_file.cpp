/*
 * Reads a file once in chunks, counting the bytes and feeding SHA-256 as it goes, then compares
 * both totals with the given package.
 */
#include "agent/internal/desktopupdate/package_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"

namespace tovrel::desktopupdate {

namespace {
constexpr size_t kReadSize = 1 << 20;
}  // namespace

base::Result<bool> packageFileMatches(const std::string& path, const VerifiedPackage& pkg) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::Error::fromErrno("open", path, errno));
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // The buffer starts uninitialised; only the n bytes that read has just filled go into the
  // digest.
  auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  base::Sha256 digest;
  int64_t length = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kReadSize);
    // A signal can interrupt read before it delivers a byte, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    length += n;
    // Past the promised size the answer is known; stop reading.
    if (length > pkg.Size) return false;
    digest.update(buffer.get(), static_cast<size_t>(n));
  }
  // A file that ended early fails on length here, and the digest is then not finished.
  return length == pkg.Size && digest.finishHex() == pkg.SHA256;
}

}  // namespace tovrel::desktopupdate
