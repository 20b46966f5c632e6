/*
 * Turns a manifest into its pinned form by handling one build at a time: fetch its archives,
 * unpack them into one tree, hash the tree and the executable, and copy the digests into the JSON.
 * The manifest is held twice, as a decoded BackendManifest that steers the work and as ordered
 * JSON that receives the edits; both are addressed by the same build index. pinBackendManifest
 * drives the loop, pinBuild owns a build's files in the work folder, and fetchArchive checks a
 * download before it is unpacked. An error at any step ends the run with no document returned.
 */
#include "agent/cmd/pin-engine-manifest/pin_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/download_url.h"
#include "agent/internal/provider/common/placeholder_digest.h"
#include "agent/internal/provider/engine/archive.h"
#include "agent/internal/provider/engine/installer.h"
#include "agent/internal/provider/engine/manifest.h"

namespace tovrel::provider {

using base::Error;
using base::fail;
using base::failWrap;
using base::Result;
using base::Status;
using base::json::OJson;

namespace {

// archiveSHA256 runs parallel to build.archives(): entry k belongs to archive k, and
// pinBackendManifest relies on that when it writes the digests back.
struct PinnedBuild {
  std::vector<std::string> archiveSHA256;  // per archive, main first: the digest downloaded
  std::string treeSHA256;
  std::string executableSHA256;
};

// Downloads one archive into path and checks its size and, unless it is the placeholder, its
// digest; returns the digest of what arrived.
Result<std::string> fetchArchive(const base::Context& ctx, base::HttpClient& client,
                                 const BackendManifestArchive& archive, const std::string& path) {
  // The address is checked before the file is created or a request is made.
  if (auto st = validateDownloadURL(archive.URL); !st)
    return failWrap("invalid backend archive URL", st.error());
  // O_EXCL makes an existing file at this path an error, so a download never lands on top of older
  // bytes.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::fromErrno("open", path, errno));
  // More than the declared size is refused as it arrives, less once it has.
  if (auto st = downloadFile(ctx, client, archive.URL, fd.get(), archive.ArchiveBytes, {}); !st) {
    return failWrap("download " + archive.URL, st.error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat", path, errno));
  // Closed by hand so that a close error is reported. release() gives up ownership first,
  // otherwise the destructor would close the descriptor a second time.
  if (::close(fd.release()) != 0) return fail(Error::fromErrno("close", path, errno));
  if (st.st_size != archive.ArchiveBytes) {
    return fail(archive.URL + " has " + std::to_string(st.st_size) + " bytes, the manifest says " +
                std::to_string(archive.ArchiveBytes));
  }
  std::string got = TOVREL_TRY(base::sha256FileHex(path));
  // The comparison ignores ASCII case, so a digest written in upper-case hex still matches. With
  // the placeholder there is nothing to compare, and the computed digest is simply returned.
  if (!isPlaceholderSHA256(archive.ArchiveSHA256) && !base::equalFoldASCII(archive.ArchiveSHA256, got)) {
    return fail("verify backend archive " + archive.URL + ": checksum mismatch: expected " +
                archive.ArchiveSHA256 + ", got " + got);
  }
  return got;
}

// Unpacks the archives in order into a single tree, since the tree digest covers them together. On
// an error the tree stays behind, and the owner of the work folder has to remove it.
Result<PinnedBuild> pinBuild(const base::Context& ctx, const BackendManifestBuild& build,
                             const ManifestPinOptions& options, const std::string& name) {
  const std::string tree = base::joinPath(options.workDirectory, name);
  // mkdir fails if the folder exists, so each build needs its own name; the caller derives it from
  // the build's index.
  if (::mkdir(tree.c_str(), 0700) != 0) return fail(Error::fromErrno("mkdir", tree, errno));
  PinnedBuild pinned;
  const std::vector<BackendManifestArchive> archives = build.archives();
  for (size_t k = 0; k < archives.size(); ++k) {
    // The archive lies beside the tree, as in build-0.archive-1 next to build-0. Inside the tree
    // it would become part of what is hashed.
    const std::string file = tree + ".archive-" + std::to_string(k);
    auto digest = fetchArchive(ctx, *options.client, archives[k], file);
    if (digest) {
      // An unpacking error takes the place of the digest instead of returning here, so the archive
      // is removed on both paths before the error is passed on.
      if (auto st = extractArchive(file, tree, archives[k].ArchiveFormat); !st)
        digest = std::unexpected(st.error());
    }
    (void)base::removeAll(file);
    if (!digest) return std::unexpected(digest.error());
    pinned.archiveSHA256.push_back(*digest);
  }
  // Must follow the last extraction: an archive unpacked later could still change the tree.
  pinned.treeSHA256 = TOVREL_TRY(BackendTreeSHA256(tree));
  const std::string executable = TOVREL_TRY(safeArchivePath(tree, build.ExecutablePath));
  if (!base::isRegularFile(executable)) {
    return fail("the archives hold no file " + base::quote(build.ExecutablePath));
  }
  pinned.executableSHA256 = TOVREL_TRY(base::sha256FileHex(executable));
  // Frees the disk space before the next build is fetched. Unlike the removal of an archive, a
  // failure here fails the build.
  TOVREL_TRYV(base::removeAll(tree));
  return pinned;
}

}  // namespace

Result<std::string> pinBackendManifest(const base::Context& ctx, std::string_view document,
                                       const ManifestPinOptions& options) {
  // The agent's reading first: what it would refuse is not pinned.
  const BackendManifest manifest = TOVREL_TRY(decodeBackendManifest(document));
  if (manifest.Version.empty()) return fail("backend manifest version is required");
  TOVREL_TRYV(validateBackendManifest(manifest.Version, manifest.Builds, manifest.Profiles));
  // With exceptions off, a syntax error gives a discarded value, which the next line tests.
  OJson doc = OJson::parse(document, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("the manifest is not one JSON document");

  auto say = [&](const std::string& line) {
    if (options.report) options.report(line);
  };
  for (size_t i = 0; i < manifest.Builds.size(); ++i) {
    const BackendManifestBuild& build = manifest.Builds[i];
    // Builds for other platforms are not downloaded and keep the digests they came with,
    // placeholders included.
    if (build.OS != "linux" || build.Arch != "amd64") continue;
    const std::string key = build.OS + "/" + build.Arch + "/" + build.Variant;
    auto pinned = pinBuild(ctx, build, options, "build-" + std::to_string(i));
    if (!pinned) return failWrap(key, pinned.error());

    // A reference into doc, so the assignments below change the document itself.
    OJson& row = doc["builds"][i];
    const std::vector<BackendManifestArchive> archives = build.archives();
    // Archive 0 is described by the build's own row and the others by extra_archives, one place
    // lower: k = 1 is extra_archives[0].
    for (size_t k = 0; k < archives.size(); ++k) {
      const std::string& got = pinned->archiveSHA256[k];
      // fetchArchive has already compared a real digest, so the document keeps its own spelling of
      // it.
      if (!isPlaceholderSHA256(archives[k].ArchiveSHA256)) {
        say(key + ": " + archives[k].URL + ": " + std::to_string(archives[k].ArchiveBytes) +
            " bytes, archive_sha256 as pinned");
        continue;
      }
      (k == 0 ? row : row["extra_archives"][k - 1])["archive_sha256"] = got;
      say(key + ": " + archives[k].URL + ": " + std::to_string(archives[k].ArchiveBytes) +
          " bytes, archive_sha256 " + got + " taken from this download (the manifest had none to compare)");
    }
    // Written whatever stood there before, so a stale digest is replaced as well as a placeholder.
    row["tree_sha256"] = pinned->treeSHA256;
    row["executable_sha256"] = pinned->executableSHA256;
    say(key + ": tree_sha256 " + pinned->treeSHA256 + ", executable_sha256 " + pinned->executableSHA256);
  }

  std::string out = base::json::dumpIndented(doc, 2) + "\n";
  // What is written must read back as the agent reads it.
  const BackendManifest again = TOVREL_TRY(decodeBackendManifest(out));
  TOVREL_TRYV(validateBackendManifest(again.Version, again.Builds, again.Profiles));
  return out;
}

}  // namespace tovrel::provider
