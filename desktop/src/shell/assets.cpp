/*
 * Looks up embedded files by a linear scan of the table, where the first match in table order
 * wins.
 */
#include "desktop/src/shell/assets.h"

#include <brotli/decode.h>

namespace tovrel::desktop {

std::optional<Asset> find_asset(std::string_view key) {
  for (size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    const EmbeddedAsset& a = kEmbeddedAssets[i];
    if (key != a.key) continue;
    Asset out{a.content_type, std::string(a.size, '\0')};
    size_t size = a.size;
    // On input size is the buffer's capacity, on output the number of bytes written. Data that
    // fails to decode or comes out shorter than a.size is reported like a missing key.
    if (BrotliDecoderDecompress(a.compressed_size, a.compressed, &size,
                                reinterpret_cast<uint8_t*>(out.bytes.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != a.size) {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> find_asset_key(std::string_view prefix, std::string_view suffix) {
  for (size_t i = 0; i < kEmbeddedAssetCount; ++i) {
    std::string_view key = kEmbeddedAssets[i].key;
    if (key.starts_with(prefix) && key.ends_with(suffix)) return std::string(key);
  }
  return std::nullopt;
}

}  // namespace tovrel::desktop
