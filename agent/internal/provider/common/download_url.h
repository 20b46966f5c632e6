// The one rule for every download (engine archives, model files and each of their redirects):
// https, or http only to localhost or a loopback address. Stateless; thread-safe.
#pragma once

#include <string_view>

#include "agent/internal/base/error.h"

namespace tovrel::provider {

base::Status validateDownloadURL(std::string_view url);

}  // namespace tovrel::provider
