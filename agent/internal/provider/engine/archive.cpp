/*
 * Unpacks tar.gz and zip archives into a folder through libarchive, and computes or checks a
 * SHA-256 digest over a folder tree. An entry's name is first checked as text; a file's declared
 * size is then charged to a budget, its folders are opened one by one from a held descriptor, and
 * the file is created and filled. Tar symbolic links are only collected in that pass, then created
 * after the last entry and resolved, so no entry is written through a link from the same archive.
 * The digest walk is separate and visits names in a fixed order.
 */
#include "agent/internal/provider/engine/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"

namespace tovrel::provider {

using base::Error;
using base::Result;
using base::Status;
using base::UniqueFd;

namespace {

constexpr size_t kCopyBuffer = size_t{1} << 20;
constexpr size_t kArchiveBlock = size_t{1} << 16;

// The default argument reads errno at the call, so the call must directly follow the failed system
// call. Where other work comes between, the caller saves errno and passes it in.
std::unexpected<Error> sysFail(std::string_view op, std::string_view path, int err = errno) {
  return std::unexpected(Error::fromErrno(op, path, err));
}

// Whether target names base itself or something below it (both cleaned the same way); the
// lexical counterpart of a relative path that neither is ".." nor begins with "../".
bool inside(std::string_view base, std::string_view target) {
  if (base == target) return true;
  // With a relative base of "." joined paths carry no common prefix, so the test is turned round:
  // whatever does not climb out or start at the root is inside.
  if (base == ".") return target != ".." && !base::hasPrefix(target, "../") && !base::hasPrefix(target, "/");
  if (base == "/") return base::hasPrefix(target, "/");
  // The slash check keeps siblings out: "/a/bc" starts with "/a/b" but has 'c' where the slash
  // must be.
  return target.size() > base.size() && base::hasPrefix(target, base) && target[base.size()] == '/';
}

// An entry's place below the destination: the joined path and the cleaned relative name.
struct EntryPath {
  std::string full;
  std::string rel;
};

// Judges the name only after cleaning, so "a/../b" passes as "b" while "a/../../x" becomes "../x"
// and is refused. A name that cleans to "." is refused too, since it stands for the destination
// itself. The disk is not consulted.
Result<EntryPath> entryPath(const std::string& root, const std::string& name) {
  std::string rel = base::cleanPath(name);
  auto unsafe = [&] { return base::fail("unsafe archive path " + base::quote(name)); };
  if (rel == "." || rel == ".." || base::hasPrefix(rel, "/") || base::hasPrefix(rel, "../")) return unsafe();
  std::string full = base::joinPath(root, rel);
  if (!inside(base::cleanPath(root), full)) return unsafe();
  return EntryPath{std::move(full), std::move(rel)};
}

// Copies at most size + 1 bytes of source into fd, closes it and checks the count.
Status copyIntoFile(UniqueFd fd, const std::string& shown, const ArchiveByteSource& source, int64_t size,
                    std::vector<char>& buffer) {
  // One byte beyond the declared size is enough to prove that the source is too long. With size
  // 10, a source of 25 bytes stops at 11 and fails, one of 7 fails at 7, and one of 10 ends on an
  // empty read.
  const uint64_t limit = static_cast<uint64_t>(size) + 1;
  uint64_t written = 0;
  while (written < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - written));
    auto n = source(buffer.data(), want);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = base::writeAll(fd.get(), std::string_view(buffer.data(), *n)); !w) {
      return sysFail("write", shown, w.error().sysErrno());
    }
    written += *n;
  }
  if (written != static_cast<uint64_t>(size)) {
    return base::fail("archive entry size mismatch: expected " + std::to_string(size) + " bytes, wrote " +
                      std::to_string(written));
  }
  // release() gives up ownership first, so the descriptor is not closed a second time. EINTR is
  // not an error here, as Linux has already freed the descriptor by then; other close errors can
  // report a failed write.
  if (::close(fd.release()) != 0 && errno != EINTR) return sysFail("close", shown);
  return {};
}

// Drops the set-user-ID, set-group-ID and sticky bits, so 04755 becomes 0755. The result is still
// narrowed by the process umask when the file is created.
mode_t filePermissions(mode_t mode) {
  const mode_t perm = mode & 0777;
  return perm == 0 ? 0644 : perm;
}

Status writeExtractedAt(int dirFd, const std::string& name, const std::string& shown, mode_t mode,
                        const ArchiveByteSource& source, int64_t size, std::vector<char>& buffer) {
  // O_EXCL makes an existing name an error, so a second entry of the same name fails instead of
  // overwriting the first, and a link already at that name is not followed.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       filePermissions(mode)));
  if (!fd) return sysFail("open", shown);
  return copyIntoFile(std::move(fd), shown, source, size, buffer);
}

// The destination folder, held open; folders below it are made and opened one component at a
// time without following any link, so nothing is ever created outside it.
class Destination {
 public:
  static Result<Destination> open(const std::string& path) {
    // O_PATH is enough, as the descriptor serves only as a starting point for the *at calls. The
    // destination itself may be reached through a link; the ban on links starts below it.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      TOVREL_TRYV(base::makeDirs(path, 0755));
      fd.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!fd) return sysFail("open", path);
    return Destination(path, std::move(fd));
  }

  const std::string& path() const { return path_; }

  // Opens the folder that holds rel's last component (all folders but the last when
  // includeLast is false, all of them otherwise), making missing ones with mode 0755.
  // crossedLink is set when a component is a symbolic link.
  Result<UniqueFd> folders(const std::string& rel, bool includeLast, bool* crossedLink = nullptr) const {
    std::vector<std::string> parts = base::split(rel, "/");
    if (!includeLast) parts.pop_back();
    // Walks on a duplicate, because cur is closed at each step and finally handed to the caller,
    // while fd_ must stay open for later entries. For a name without folders the duplicate itself
    // is returned.
    UniqueFd cur(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!cur) return sysFail("dup", path_);
    std::string shown = path_;
    for (const auto& part : parts) {
      shown = base::joinPath(shown, part);
      // EEXIST says only that something has this name, perhaps a file or a link; the open below
      // decides whether it is a real folder.
      if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return sysFail("mkdir", shown);
      int next = ::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        const int err = errno;
        // With these flags a link and a plain file both fail with ENOTDIR, so a second look
        // without following tells them apart and sets crossedLink.
        struct stat st {};
        if (::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          if (crossedLink != nullptr) *crossedLink = true;
          return sysFail("mkdir", shown, ENOTDIR);
        }
        return sysFail(err == ENOTDIR ? "mkdir" : "open", shown, err);
      }
      cur.reset(next);
    }
    return cur;
  }

 private:
  Destination(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

std::string lastComponent(const std::string& rel) { return base::baseName(rel); }

// The declared sizes of one archive's file entries against its limits.
class SizeBudget {
 public:
  explicit SizeBudget(const ArchiveLimits& limits) : limits_(limits) {}
  Status take(int64_t declared) {
    // Compares with what is left instead of adding first, which could overflow. With a total limit
    // of 100 and 60 taken, 41 is refused and 40 fits. Since copyIntoFile holds the data to the
    // declared size, the budget also bounds what is really unpacked.
    if (declared < 0 || declared > limits_.maxEntryBytes || declared > limits_.maxTotalBytes - total_) {
      return base::fail("backend archive exceeds extracted size limit");
    }
    total_ += declared;
    return {};
  }

 private:
  ArchiveLimits limits_;
  int64_t total_ = 0;
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

Error readerError(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "archive read failed");
}

// Opens the archive file and hands it to a reader that `setup` configured.
Result<ArchiveReader> openReader(const std::string& archivePath, UniqueFd& file, void (*setup)(archive*)) {
  // The caller owns file and must keep it open as long as the reader, which reads from it but does
  // not close it. Both callers declare file first, so it is destroyed last.
  file.reset(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return sysFail("open", archivePath);
  ArchiveReader reader(archive_read_new());
  if (!reader) return base::fail("archive reader: out of memory");
  setup(reader.get());
  if (archive_read_open_fd(reader.get(), file.get(), kArchiveBlock) != ARCHIVE_OK) {
    return std::unexpected(readerError(reader.get()));
  }
  return reader;
}

// Next header, false at the end of the archive. Warnings (such as a name that the locale cannot
// show) do not stop unpacking.
Result<bool> nextHeader(archive* a, archive_entry** entry) {
  const int r = archive_read_next_header(a, entry);
  if (r == ARCHIVE_EOF) return false;
  if (r < ARCHIVE_WARN) return std::unexpected(readerError(a));
  return true;
}

std::string entryName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  return name != nullptr ? name : "";
}

ArchiveByteSource entryData(archive* a) {
  return [a](char* buffer, size_t capacity) -> Result<size_t> {
    // Unlike in nextHeader, a warning is an error here: any negative result ends the copy. The
    // source reads the current entry, so it must be used up before the next header is read.
    const la_ssize_t n = archive_read_data(a, buffer, capacity);
    if (n < 0) return std::unexpected(readerError(a));
    return static_cast<size_t>(n);
  };
}

// The parts both formats share: folders, and files checked against the size budget.
class Unpacker {
 public:
  Unpacker(Destination dest, const ArchiveLimits& limits)
      : dest_(std::move(dest)), budget_(limits), buffer_(kCopyBuffer) {}

  const Destination& destination() const { return dest_; }

  Status folder(const EntryPath& at) {
    TOVREL_TRYV(dest_.folders(at.rel, true));
    return {};
  }

  // The size is charged before any folder or file is made, so an entry over the limit leaves
  // nothing behind. buffer_ is shared by all files, which are therefore written one at a time.
  Status file(const EntryPath& at, mode_t mode, int64_t declared, const ArchiveByteSource& data) {
    TOVREL_TRYV(budget_.take(declared));
    UniqueFd parent = TOVREL_TRY(dest_.folders(at.rel, false));
    return writeExtractedAt(parent.get(), lastComponent(at.rel), at.full, mode, data, declared, buffer_);
  }

 private:
  Destination dest_;
  SizeBudget budget_;
  std::vector<char> buffer_;
};

Result<std::string> resolvePath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return sysFail("realpath", path);
  return std::string(resolved.get());
}

// Creates the links kept from a tar archive, then checks where each one leads.
Status createSymlinks(const Destination& dest, const std::vector<ArchiveSymlink>& links) {
  // All links are made before any is resolved, so a link may point to one that comes later in the
  // archive.
  for (const auto& link : links) {
    // A link's own folders must be real folders: one below an earlier link could land anywhere.
    auto at = TOVREL_TRY(entryPath(dest.path(), link.name));
    bool crossedLink = false;
    auto parent = dest.folders(at.rel, false, &crossedLink);
    if (!parent) {
      if (crossedLink) return base::fail("unsafe archive symlink " + base::quote(link.name));
      return std::unexpected(parent.error());
    }
    if (::symlinkat(link.target.c_str(), parent->get(), lastComponent(at.rel).c_str()) != 0) {
      return sysFail("symlink", link.target + " " + link.path);
    }
  }
  if (links.empty()) return {};
  // The check on the text alone cannot see a path that runs through other links, so the real
  // target is looked up. realpath needs every component to exist, so a dangling or circular link
  // fails as invalid.
  for (const auto& link : links) {
    auto resolved = resolvePath(link.path);
    if (!resolved)
      return base::failWrap("invalid archive symlink " + base::quote(link.path), resolved.error());
    // The destination is resolved as well, since it may itself be a link: if it leads to /srv/v1,
    // good links resolve below /srv/v1 and would not match the path as given.
    const std::string root = TOVREL_TRY(resolvePath(dest.path()));
    if (!inside(root, *resolved))
      return base::fail("archive symlink escapes destination " + base::quote(link.path));
  }
  return {};
}

void setupTarGZ(archive* a) {
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
}

// The seekable reader starts from the directory at the end of the archive, so the file must allow
// seeking.
void setupZIP(archive* a) { archive_read_support_format_zip_seekable(a); }

// ---- tree digest ----

Result<std::vector<std::string>> folderNames(int dirFd, const std::string& shown) {
  // Opens the folder afresh so that reading it does not move or close the caller's descriptor.
  // Once fdopendir succeeds, the DIR owns this one, hence the release.
  UniqueFd own(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return sysFail("open", shown);
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) return sysFail("fdopendir", shown);
  own.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared before each call
  // tells them apart. It is saved before closedir can change it.
  errno = 0;
  while (dirent* ent = ::readdir(dir)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return sysFail("readdirent", shown, err);
  std::sort(names.begin(), names.end());  // char_traits<char> compares bytes as unsigned
  return names;
}

// Hashes one record per file and link, depth first, with names sorted inside each folder. So "a/x"
// comes before "a.txt", although sorting whole paths would reverse them. Empty folders and
// permissions leave no trace in the digest. outer_ gathers the records, so an object serves for
// one run.
class TreeDigest {
 public:
  explicit TreeDigest(std::string root) : root_(std::move(root)), buffer_(kCopyBuffer) {}

  Result<std::string> run() {
    UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return sysFail("open", root_);
    TOVREL_TRYV(folder(fd.get(), ""));
    return outer_.finishHex();
  }

 private:
  Status folder(int dirFd, const std::string& rel) {
    const std::string shownDir = rel.empty() ? root_ : root_ + "/" + rel;
    const auto names = TOVREL_TRY(folderNames(dirFd, shownDir));
    for (const auto& name : names) {
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      const std::string shown = root_ + "/" + childRel;
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysFail("lstat", shown);
      if (S_ISDIR(st.st_mode)) {
        UniqueFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) return sysFail("open", shown);
        TOVREL_TRYV(folder(child.get(), childRel));
      } else if (S_ISREG(st.st_mode)) {
        TOVREL_TRYV(file(dirFd, name, childRel, shown));
      } else if (S_ISLNK(st.st_mode)) {
        const std::string text = TOVREL_TRY(linkText(dirFd, name, shown, st.st_size));
        record({"symlink", childRel, text});
      } else {
        return base::fail("unsupported backend tree entry " + base::quote(childRel));
      }
    }
    return {};
  }

  Status file(int dirFd, const std::string& name, const std::string& rel, const std::string& shown) {
    // O_NONBLOCK: should the entry turn into a pipe after the check, the open must not hang.
    UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return sysFail("open", shown);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sysFail("stat", shown);
    if (!S_ISREG(st.st_mode)) return base::fail("unsupported backend tree entry " + base::quote(rel));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    base::Sha256 content;
    // Counted from the bytes read, not taken from fstat, so the recorded size and hash describe
    // the same data.
    uint64_t size = 0;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return sysFail("read", shown);
      }
      if (n == 0) break;
      content.update(buffer_.data(), static_cast<size_t>(n));
      size += static_cast<uint64_t>(n);
    }
    record({"file", rel, std::to_string(size), content.finishHex()});
    return {};
  }

  static Result<std::string> linkText(int dirFd, const std::string& name, const std::string& shown,
                                      off_t hint) {
    // The extra byte shows that nothing was cut: a text of 5 bytes read into 6 returns 5, which is
    // less than the capacity. If the hint is 0, the buffer starts at 1 and doubles to 2, 4 and 8.
    std::string text(static_cast<size_t>(std::max<off_t>(hint, 0)) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(dirFd, name.c_str(), text.data(), text.size());
      if (n < 0) return sysFail("readlink", shown);
      if (static_cast<size_t>(n) < text.size()) {
        text.resize(static_cast<size_t>(n));
        return text;
      }
      text.resize(text.size() * 2);
    }
  }

  // A zero byte ends each field. Paths and link texts cannot contain one, so two different lists
  // of fields cannot run together into the same bytes.
  void record(std::initializer_list<std::string_view> fields) {
    for (auto f : fields) {
      outer_.update(f);
      outer_.update(std::string_view("\0", 1));
    }
  }

  std::string root_;
  std::vector<char> buffer_;
  base::Sha256 outer_;
};

}  // namespace

Result<std::string> safeArchivePath(const std::string& root, const std::string& name) {
  EntryPath at = TOVREL_TRY(entryPath(root, name));
  return std::move(at.full);
}

Status writeExtractedFile(const std::string& path, mode_t mode, const ArchiveByteSource& source,
                          int64_t size) {
  std::vector<char> buffer(kCopyBuffer);
  // The path is opened as given: its folders must already exist and may be links, as only the last
  // component is protected.
  return writeExtractedAt(AT_FDCWD, path, path, mode, source, size, buffer);
}

Status extractTarGZ(const std::string& archivePath, const std::string& destination,
                    const ArchiveLimits& limits) {
  UniqueFd file;
  ArchiveReader reader = TOVREL_TRY(openReader(archivePath, file, setupTarGZ));
  archive* a = reader.get();
  // Without a gzip header libarchive would read the bytes as they are.
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) return base::fail("gzip: invalid header");
  // Opened after the gzip check, so a file of another kind does not create the destination.
  Unpacker unpack(TOVREL_TRY(Destination::open(destination)), limits);
  std::vector<ArchiveSymlink> links;
  archive_entry* entry = nullptr;
  while (TOVREL_TRY(nextHeader(a, &entry))) {
    const std::string name = entryName(entry);
    const EntryPath at = TOVREL_TRY(entryPath(destination, name));
    const mode_t type = archive_entry_filetype(entry);
    // Tested before the type, because a hard link entry can otherwise look like a regular file.
    if (archive_entry_hardlink(entry) != nullptr) {
      return base::fail("unsupported tar entry " + base::quote(name));
    } else if (type == AE_IFREG) {
      TOVREL_TRYV(unpack.file(at, archive_entry_perm(entry), archive_entry_size(entry), entryData(a)));
    } else if (type == AE_IFDIR) {
      TOVREL_TRYV(unpack.folder(at));
    } else if (type == AE_IFLNK) {
      const char* raw = archive_entry_symlink(entry);
      std::string text = raw != nullptr ? raw : "";
      if (base::hasPrefix(text, "/")) return base::fail("unsafe archive symlink " + base::quote(name));
      // A link's text is relative to the folder that holds it: "../b" in "lib/a" lands on "b" and
      // passes, while "../../b" leaves the destination and is refused.
      auto lands = entryPath(destination, base::joinPath(base::dirName(name), text));
      if (!lands) return base::failWrap("unsafe archive symlink " + base::quote(name), lands.error());
      links.push_back(ArchiveSymlink{at.full, std::move(text), name});
    } else {
      return base::fail("unsupported tar entry " + base::quote(name));
    }
  }
  return createSymlinks(unpack.destination(), links);
}

Status extractZIP(const std::string& archivePath, const std::string& destination,
                  const ArchiveLimits& limits) {
  UniqueFd file;
  ArchiveReader reader = TOVREL_TRY(openReader(archivePath, file, setupZIP));
  archive* a = reader.get();
  Unpacker unpack(TOVREL_TRY(Destination::open(destination)), limits);
  archive_entry* entry = nullptr;
  while (TOVREL_TRY(nextHeader(a, &entry))) {
    const std::string name = entryName(entry);
    const EntryPath at = TOVREL_TRY(entryPath(destination, name));
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      TOVREL_TRYV(unpack.folder(at));
    } else if (type == AE_IFREG) {
      // An entry without a size is held to 0 bytes, so it is accepted only if empty; the first
      // byte of data makes the copy fail.
      const int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
      TOVREL_TRYV(unpack.file(at, archive_entry_perm(entry), declared, entryData(a)));
    } else {
      // Symbolic links end up here too: unlike the tar path, zip unpacking accepts only folders
      // and regular files.
      return base::fail("unsupported non-regular zip entry " + base::quote(name));
    }
  }
  return {};
}

Status extractArchive(const std::string& archivePath, const std::string& destination,
                      const std::string& format, const ArchiveLimits& limits) {
  if (format == "tgz" || format == "tar.gz") return extractTarGZ(archivePath, destination, limits);
  if (format == "zip") return extractZIP(archivePath, destination, limits);
  return base::fail("unsupported backend archive format " + base::quote(format));
}

Result<std::string> BackendTreeSHA256(const std::string& root) { return TreeDigest(root).run(); }

Status verifyBackendTree(const std::string& root, const std::string& expected) {
  const std::string got = TOVREL_TRY(BackendTreeSHA256(root));
  // The case of the hex digits does not matter, so an expected value in capitals matches too.
  if (!base::equalFoldASCII(got, expected)) {
    return base::fail("checksum mismatch: expected " + expected + ", got " + got);
  }
  return {};
}

}  // namespace tovrel::provider
