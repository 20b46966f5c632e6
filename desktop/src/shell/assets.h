// The web interface's files, compiled into the program Brotli-compressed, keyed by their path
// ("/index.html", "/assets/app-<hash>.js"); find_asset decompresses one. Immutable; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::desktop {

struct EmbeddedAsset {
  const char* key;
  const char* content_type;
  const unsigned char* compressed;
  size_t compressed_size;
  size_t size;
};

extern const EmbeddedAsset kEmbeddedAssets[];
extern const size_t kEmbeddedAssetCount;

struct Asset {
  std::string content_type;
  std::string bytes;
};

// The decompressed asset at this key, or nothing.
std::optional<Asset> find_asset(std::string_view key);
// The key of the first asset whose key starts with prefix and ends with suffix.
std::optional<std::string> find_asset_key(std::string_view prefix, std::string_view suffix);

}  // namespace tovrel::desktop
