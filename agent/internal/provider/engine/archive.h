// Unpacking of engine release archives (tar.gz and zip) into a folder that nothing escapes, and
// the deterministic digest over an unpacked tree that decides whether an installed build is
// intact. Pure file-system work; stateless and thread-safe (two unpackings into the same folder
// at once are not).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/internal/base/error.h"

namespace tovrel::provider {

// Size limits of one archive, checked against the sizes its entries declare before any byte of
// the entry is written. The defaults are the product's; tests use smaller ones.
struct ArchiveLimits {
  int64_t maxEntryBytes = int64_t{4} << 30;  // one file entry, inclusive
  int64_t maxTotalBytes = int64_t{8} << 30;  // all file entries of the archive together
};

// A tar symbolic link whose creation waits until every file and folder of the archive exists.
struct ArchiveSymlink {
  std::string path;    // the link's location inside the destination (destination joined)
  std::string target;  // the link text as stored in the archive
  std::string name;    // the entry's name as stored, for messages
};

// Next bytes of an entry's data: fills at most `capacity` bytes of `buffer` and returns the
// count, 0 at the end of the data.
using ArchiveByteSource = std::function<base::Result<size_t>(char* buffer, size_t capacity)>;

// SHA-256 over one record per non-folder entry under root (links not followed, each folder's
// entries in ascending byte order of their names, depth first), as 64 lower-case hex digits:
//   regular file: "file" NUL relpath NUL size-in-decimal NUL hex-sha256-of-content NUL
//   symbolic link: "symlink" NUL relpath NUL link-text NUL
// Any other kind of entry: "unsupported backend tree entry %q". Walk failures come unchanged.
base::Result<std::string> BackendTreeSHA256(const std::string& root);
// "checksum mismatch: expected %s, got %s" when the digest differs (letter case ignored).
base::Status verifyBackendTree(const std::string& root, const std::string& expected);

// Unpacks the archive into destination by format: "tgz" or "tar.gz", or "zip" (exact, lower
// case); otherwise "unsupported backend archive format %q". The first failure stops and is
// returned; entries already written stay.
base::Status extractArchive(const std::string& archivePath, const std::string& destination,
                            const std::string& format, const ArchiveLimits& limits = {});
base::Status extractTarGZ(const std::string& archivePath, const std::string& destination,
                          const ArchiveLimits& limits = {});
base::Status extractZIP(const std::string& archivePath, const std::string& destination,
                        const ArchiveLimits& limits = {});

// Creates path exclusively (a link at path is not followed; the folders above it are the
// caller's) with mode & 0777, or 0644 when that is zero, and copies at most size + 1 bytes from
// source into it; a different count gives "archive entry size mismatch: expected %d bytes, wrote %d".
// The unpackers write the same way relative to folders they opened without following links.
base::Status writeExtractedFile(const std::string& path, mode_t mode, const ArchiveByteSource& source,
                                int64_t size);

// root joined with the lexically cleaned name, or "unsafe archive path %q" (name as passed) when
// the name is empty, ".", absolute or climbs out of root.
base::Result<std::string> safeArchivePath(const std::string& root, const std::string& name);

// Short names for the installer.
inline base::Status unpackArchive(const std::string& archivePath, const std::string& format,
                                  const std::string& destination) {
  return extractArchive(archivePath, destination, format);
}
inline base::Result<std::string> treeDigest(const std::string& root) { return BackendTreeSHA256(root); }

}  // namespace tovrel::provider
