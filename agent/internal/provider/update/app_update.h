// The result of an app update check or preparation, handed to the desktop app unchanged as a
// control result. A plain value; copy freely.
#pragma once

#include <cstdint>
#include <string>

#include "agent/internal/base/json.h"

namespace tovrel::provider {

struct AppUpdate {
  std::string CurrentVersion;  // current_version
  std::string LatestVersion;   // latest_version, omitted when empty
  bool Available = false;      // available
  bool Supported = false;      // supported
  int64_t SizeBytes = 0;       // size_bytes, omitted when zero
  std::string Message;         // message, omitted when empty
  std::string Directory;       // directory: the prepared folder, omitted when empty

  base::json::OJson toJson() const;
  bool operator==(const AppUpdate&) const = default;
};

}  // namespace tovrel::provider
