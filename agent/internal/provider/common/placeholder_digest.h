// The one form of a digest that a built-in document carries while the real value is not known
// yet: 64 zeros. It has the form of a SHA-256, so the document decodes and validates as it will
// once pinned, and no file has it, so whatever it guards is refused. The release tool that pins
// the engine manifest and the tests of the built-in documents look for exactly this text.
#pragma once

#include <string_view>

namespace tovrel::provider {

inline constexpr std::string_view kPlaceholderSHA256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

inline bool isPlaceholderSHA256(std::string_view digest) { return digest == kPlaceholderSHA256; }

}  // namespace tovrel::provider
