// For tests: engine builds as the installer downloads them. A gzip-compressed tar of a build's
// files, the build with every digest the manifest pins (archive, unpacked tree, executable), its
// manifest row, a whole manifest document, and the build of the llama-server stand-in. Plain
// values and pure functions (they use temporary folders of their own); thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/provider/engine/manifest.h"

namespace tovrel::testing {

struct EngineArchiveFile {
  std::string name;  // path inside the archive, under the build's top folder
  std::string content;
  mode_t mode = 0644;
};

// A gzip-compressed tar holding the folder `topFolder` (e.g. "llama-b1/") and then the files, as
// the release archives are laid out.
std::string makeTarGz(const std::vector<EngineArchiveFile>& files,
                      const std::string& topFolder = "llama-b1/");

// One build and its archive, with every digest computed from the files.
struct EngineBuild {
  std::vector<EngineArchiveFile> files;
  std::string executablePath;  // the executable's name among files
  std::string archive;
  std::string archiveSHA256;
  std::string treeSHA256;
  std::string executableSHA256;

  // Fails when executablePath is not among the files or the tree digest cannot be computed.
  static base::Result<EngineBuild> make(std::vector<EngineArchiveFile> files, std::string executablePath);

  // The manifest row of this build for linux/amd64, archive at `url` ("tar.gz").
  provider::BackendManifestBuild manifestBuild(const std::string& variant, const std::string& url) const;
};

// The build of the llama-server stand-in at `standInPath`: "llama-b1/llama-server" and a library
// file beside it.
base::Result<EngineBuild> standInEngineBuild(const std::string& standInPath);

// The manifest document (JSON) of a version and its builds, without profiles.
std::string backendManifestDocument(const std::string& version,
                                    const std::vector<provider::BackendManifestBuild>& builds);

}  // namespace tovrel::testing
