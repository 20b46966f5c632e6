// A JSON checker that builds nothing: it tells whether a text is exactly one JSON value and, for
// an object, where each top-level member's key and value lie in the text. The relay uses it on
// request bodies and on the last MiB of an engine answer, where building a document would cost
// far more than the answer's own transfer. Strings are checked as a decoder that replaces invalid
// UTF-8 would read them (any byte of 0x80 and above is taken). Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::provider {

struct JSONMember {
  std::string_view key;    // as written, quotes included
  std::string_view value;  // as written, without surrounding white space
};

struct JSONScan {
  char kind = 0;  // first character of the value: '{', '[', '"', 't', 'f', 'n', or a digit or '-'
  std::vector<JSONMember> members;  // of a top-level object, in order (repeats included)
};

// Nesting deeper than this is refused, as a decoder with a depth limit would.
inline constexpr size_t kMaxJSONScanDepth = 10000;

// The scan of one whole JSON text (white space around it allowed), or nothing when the text is
// not exactly one valid value.
std::optional<JSONScan> scanJSON(std::string_view text);

// The key of a member, its escapes decoded.
std::string decodeJSONKey(std::string_view rawKey);

}  // namespace tovrel::provider
