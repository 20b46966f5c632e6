// Engine archive unpacking. The first byte chooses the form: 't' for a tar that this target
// compresses with gzip itself (so that mutations reach the tar reader), 'z' for a zip, anything
// else for the whole input as a .tar.gz. Whatever the archive holds, nothing may land outside
// the destination: the folders around it keep only what was there before, the archive itself is
// unchanged, nothing appears at the absolute path the seed inputs aim at, and no file inside
// shares its inode with a file outside.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "agent/internal/provider/engine/archive.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes as the only entry of a gzip stream.
void writeGzip(const fs::path& path, std::string_view bytes) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) std::abort();
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_pathname(entry, "data");
  archive_write_header(a, entry);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
}

// The names in a folder, not following links.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  if (size == 0) return 0;
  const std::string_view rest = fuzzing::asText(data + 1, size - 1);
  fuzzing::ScratchDir scratch;
  const fs::path archivePath = scratch.path() / "archive";
  const fs::path jail = scratch.path() / "jail";
  const fs::path dest = jail / "dest";
  fs::create_directories(dest);

  std::string format = "tar.gz";
  if (data[0] == 't') {
    writeGzip(archivePath, rest);
  } else if (data[0] == 'z') {
    writeFile(archivePath, rest);
    format = "zip";
  } else {
    writeFile(archivePath, fuzzing::asText(data, size));
  }
  const std::string archiveBytes = readFile(archivePath);
  provider::ArchiveLimits limits;
  limits.maxEntryBytes = 1 << 20;
  limits.maxTotalBytes = 2 << 20;
  (void)provider::extractArchive(archivePath.string(), dest.string(), format, limits);

  if (names(scratch.path()) != std::set<std::string>{"archive", "jail"}) std::abort();
  if (names(jail) != std::set<std::string>{"dest"}) std::abort();
  if (readFile(archivePath) != archiveBytes) std::abort();  // not written through a link
  std::error_code ec;
  if (fs::exists(fs::symlink_status(fs::temp_directory_path() / "tovrel-fuzz-evil", ec))) std::abort();
  // Hard links: every link of a file inside must be inside too.
  std::map<ino_t, nlink_t> seen;
  std::map<ino_t, nlink_t> expected;
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++seen[st.st_ino];
    expected[st.st_ino] = st.st_nlink;
  }
  if (seen != expected) std::abort();
  (void)provider::BackendTreeSHA256(dest.string());
  return 0;
}
