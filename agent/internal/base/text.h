// Text helpers with Go semantics where the product's formats rely on them: %q quoting, Unicode
// white-space trimming, UTF-8-safe cuts, hex, base64 and base32 (defined in text_encoding.cpp),
// RFC 3339 times (text_time.cpp). Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::base {

// Go's %q / strconv.Quote: double quotes, \" \\ \a \b \f \n \r \t \v, other control and
// non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN; printable
// Unicode kept as is.
std::string quote(std::string_view s);
// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);

// Go's strings.TrimSpace: removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);
bool isUnicodeSpace(char32_t r);

// Longest prefix of s of at most maxBytes bytes that does not split a UTF-8 sequence.
std::string truncateUTF8(std::string_view s, size_t maxBytes);
// Longest suffix of at most maxBytes bytes that starts at a character boundary.
std::string lastBytesUTF8(std::string_view s, size_t maxBytes);
bool validUTF8(std::string_view s);
// Invalid sequences replaced by `replacement` (Go's strings.ToValidUTF8; "" removes them).
std::string toValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");
// Decodes the runes of valid UTF-8 (invalid bytes give U+FFFD, one per byte, as Go does).
std::vector<char32_t> runes(std::string_view s);
size_t runeCount(std::string_view s);

std::string toLowerASCII(std::string_view s);
// s with its first byte in lower case where it is an ASCII capital, as error texts begin.
std::string lowerFirstASCII(std::string s);
std::string toUpperASCII(std::string_view s);
bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);
bool equalFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string trimRight(std::string_view s, std::string_view cutset);
std::string trimLeft(std::string_view s, std::string_view cutset);

std::string hexEncode(std::string_view bytes);  // lower case
std::optional<std::string> hexDecode(std::string_view hex);
std::string base64Encode(std::string_view bytes);                // standard alphabet, padded
std::optional<std::string> base64Decode(std::string_view text);  // strict: padded, no spaces
// The length of the bytes base64Decode gives for text, or nothing where it fails; decodes nothing.
std::optional<size_t> base64DecodedLength(std::string_view text);
std::string base32EncodeNoPad(std::string_view bytes);  // RFC 4648 alphabet, upper case

// Decimal parsing of a whole text (no spaces, optional sign for signed); nullopt on any fault.
std::optional<int64_t> parseInt64(std::string_view s);
std::optional<uint64_t> parseUint64(std::string_view s);

// RFC 3339 with as many fractional digits as needed (up to nine; none when zero) and the zone
// ("Z" in UTC), as Go's time.RFC3339Nano writes it.
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc = true);
// Parses RFC 3339 (with or without a fraction, "Z" or +hh:mm).
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s);

}  // namespace tovrel::base
