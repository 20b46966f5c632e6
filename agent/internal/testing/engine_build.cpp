/*
 * Makes engine builds in memory together with the digests that describe them. standInEngineBuild
 * reads a binary and hands it to EngineBuild::make, which packs the files with makeTarGz, hashes
 * the archive and the executable, and unpacks the files into a temporary folder for the tree
 * digest. manifestBuild copies the stored results into a row, and backendManifestDocument writes
 * rows as JSON. The digests are computed once, in make, so changing a build's files or archive
 * afterwards leaves them stale.
 */
#include "agent/internal/testing/engine_build.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/provider/engine/archive.h"

namespace tovrel::testing {

std::string makeTarGz(const std::vector<EngineArchiveFile>& files, const std::string& topFolder) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        // libarchive hands over compressed blocks as they fill; they are appended to `out`, and
        // returning n reports the whole block as taken.
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, topFolder.c_str());
  archive_entry_set_filetype(e, AE_IFDIR);
  archive_entry_set_perm(e, 0755);
  archive_write_header(a, e);
  for (const EngineArchiveFile& f : files) {
    // One entry object serves all the files, so it is cleared to keep the former entry's
    // attributes from carrying over.
    archive_entry_clear(e);
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, f.mode);
    // The size must be set before the header is written, because tar stores it ahead of the data.
    archive_entry_set_size(e, static_cast<la_int64_t>(f.content.size()));
    archive_write_header(a, e);
    archive_write_data(a, f.content.data(), f.content.size());
  }
  archive_entry_free(e);
  // Closing flushes the compressor and the archive's end through the callback, so `out` is
  // complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

base::Result<EngineBuild> EngineBuild::make(std::vector<EngineArchiveFile> files,
                                            std::string executablePath) {
  EngineBuild b;
  b.files = std::move(files);
  b.executablePath = std::move(executablePath);
  const EngineArchiveFile* executable = nullptr;
  // Searches b.files, after the move, since the pointer must stay valid until the content is
  // hashed. If a name occurs twice, the last one counts.
  for (const EngineArchiveFile& f : b.files) {
    if (f.name == b.executablePath) executable = &f;
  }
  if (executable == nullptr) return base::fail("engine build has no file " + b.executablePath);
  // Packed under makeTarGz's default top folder, whatever the names of the files are.
  b.archive = makeTarGz(b.files);
  b.archiveSHA256 = base::sha256Hex(b.archive);
  b.executableSHA256 = base::sha256Hex(executable->content);

  // The tree digest of the files as unpacked.
  std::string root = "/tmp/tovrel-engine-build-XXXXXX";
  // mkdtemp replaces the X's inside root itself, so root names the new folder from here on.
  if (::mkdtemp(root.data()) == nullptr)
    return base::fail(base::Error::fromErrno("make temporary folder", root, errno));
  // A lambda called on the spot: an early return from TOVREL_TRYV leaves only the lambda, so the
  // folder is removed on failure as well.
  auto tree = [&]() -> base::Result<std::string> {
    for (const EngineArchiveFile& f : b.files) {
      // The names include the top folder, so the digest is taken over a root that contains it.
      const std::string path = root + "/" + f.name;
      TOVREL_TRYV(base::makeDirs(base::dirName(path)));
      TOVREL_TRYV(base::writeFileInPlace(path, f.content, f.mode));
    }
    return provider::BackendTreeSHA256(root);
  }();
  (void)base::removeAll(root);
  if (!tree) return base::failWrap("engine build tree digest", tree.error());
  b.treeSHA256 = *tree;
  return b;
}

provider::BackendManifestBuild EngineBuild::manifestBuild(const std::string& variant,
                                                          const std::string& url) const {
  provider::BackendManifestBuild row;
  row.OS = "linux";
  row.Arch = "amd64";
  row.Variant = variant;
  row.URL = url;
  row.ArchiveFormat = "tar.gz";
  row.ArchiveSHA256 = archiveSHA256;
  // The size of the compressed archive, not of the files in it.
  row.ArchiveBytes = static_cast<int64_t>(archive.size());
  row.ExecutablePath = executablePath;
  row.ExecutableSHA256 = executableSHA256;
  row.TreeSHA256 = treeSHA256;
  return row;
}

base::Result<EngineBuild> standInEngineBuild(const std::string& standInPath) {
  auto binary = base::readFileBounded(standInPath, size_t{1} << 30);
  if (!binary) return base::failWrap("read the llama-server stand-in", binary.error());
  // The last argument must repeat the first file's name exactly, or make fails. The library's text
  // is mere filler, but it counts in the archive and tree digests.
  return EngineBuild::make({{"llama-b1/llama-server", std::move(*binary), 0755},
                            {"llama-b1/lib/libggml.so", "not really a library", 0644}},
                           "llama-b1/llama-server");
}

std::string backendManifestDocument(const std::string& version,
                                    const std::vector<provider::BackendManifestBuild>& builds) {
  // The builds array is created up front, so a document without builds holds [] and not a missing
  // member. ordered_json keeps the members in the order written here.
  nlohmann::ordered_json doc = {{"version", version}, {"builds", nlohmann::ordered_json::array()}};
  for (const provider::BackendManifestBuild& b : builds) {
    doc["builds"].push_back({{"os", b.OS},
                             {"arch", b.Arch},
                             {"variant", b.Variant},
                             {"url", b.URL},
                             {"archive_format", b.ArchiveFormat},
                             {"archive_sha256", b.ArchiveSHA256},
                             {"archive_bytes", b.ArchiveBytes},
                             {"executable_path", b.ExecutablePath},
                             {"executable_sha256", b.ExecutableSHA256},
                             {"tree_sha256", b.TreeSHA256}});
  }
  return doc.dump(2);
}

}  // namespace tovrel::testing
