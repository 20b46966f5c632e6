// The model library: finds the GGUF files already on the computer under the model roots and the
// agent's own download folder. Keeps no state between calls; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"

namespace tovrel::provider {

// One discovered model file.
struct LocalModel {
  std::string Path;       // absolute
  int64_t SizeBytes = 0;  // as the directory entry reports it (a link's own size for a link)

  bool operator==(const LocalModel&) const = default;
};

// "~" becomes the home folder and "~/rest" the home folder joined with rest (cleaned); any other
// path, "~user" included, is returned unchanged. Without HOME: "resolve home directory: ...".
base::Result<std::string> expandHome(std::string_view path);

// The download folder, "models" in the state directory.
std::string modelsDirectory(std::string_view stateDirectory);

// The roots plus the download folder last, unless the download folder does not exist (yet) or one
// of the roots already names it.
std::vector<std::string> modelRootsWithDownloads(const std::vector<std::string>& roots,
                                                 std::string_view stateDirectory);

// Every *.gguf file under the roots (case-insensitive extension; projector files, whose names
// hold "mmproj", are left out), each absolute path once, sorted by path. Links are never
// followed: a link to a file is listed with its own size, a link to a folder is not entered.
// Roots that are blank or do not exist are skipped; any other failure ends the search with
// "inspect model root <path>: ..." or "scan model root <path>: ...".
base::Result<std::vector<LocalModel>> DiscoverGGUF(const std::vector<std::string>& roots);

}  // namespace tovrel::provider
