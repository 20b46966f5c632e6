// pin-engine-manifest MANIFEST: pins the engine build manifest file in place (see pin_manifest.h
// and scripts/pin-engine-manifest). Needs the network; prints one line per finding, and on a
// failure the error, leaving the file untouched (exit status 1).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/cmd/pin-engine-manifest/pin_manifest.h"
#include "agent/internal/base/files.h"

namespace {

using namespace tovrel;

// Bound handed to the read of the manifest: 1 << 20 is 1,048,576 bytes.
constexpr size_t kMaxManifestBytes = size_t{1} << 20;

// Does all pinning in memory and in a temporary folder; the manifest is replaced only by the last
// step, so an earlier error returns with the file as it was.
base::Status run(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::Error::fromErrno("stat", path, errno));
  const std::string document = TOVREL_TRY(base::readFileBounded(path, kMaxManifestBytes));

  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so the path has to
  // be a writable string.
  std::string work =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pin-engine-manifest-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) return base::fail(base::Error::fromErrno("mkdtemp", work, errno));
  provider::ManifestPinOptions options;
  options.client = base::HttpClient::createForInternet();
  options.workDirectory = work;
  options.report = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
  // Kept in a variable instead of being unwrapped with TOVREL_TRY, because the work folder has to
  // be removed on failure too.
  auto pinned = provider::pinBackendManifest(base::Context::background(), document, options);
  (void)base::removeAll(work);
  if (!pinned) return std::unexpected(pinned.error());

  base::AtomicWriteOptions write;
  // Carries the old permissions over to the replacement: a regular file's 0100644 masked with 0777
  // gives 0644.
  write.mode = st.st_mode & 0777;
  write.tempPrefix = ".pin-engine-manifest-";
  TOVREL_TRYV(base::writeFileAtomic(path, *pinned, write));
  std::printf("wrote %s\n", path.c_str());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pin-engine-manifest MANIFEST\n");
    return 2;
  }
  if (auto st = run(argv[1]); !st) {
    std::fprintf(stderr, "pin-engine-manifest: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}
