/*
 * Text helpers that work on UTF-8 bytes without ever failing on malformed input. Nearly all the
 * rune-aware functions step through the string with decodeRune, which advances at least one byte,
 * so their loops end on any input. Those that cut or trim from the end use runeStartAt to find
 * where a rune begins. The ASCII helpers and the number parsers look at single bytes and keep no
 * state.
 */
#include "agent/internal/base/text.h"

#include <algorithm>
#include <limits>

namespace tovrel::base {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kHexDigits[] = "0123456789abcdef";

// valid tells a real U+FFFD in the text, three bytes wide, from the one that stands for an
// undecodable byte.
struct Decoded {
  char32_t rune;
  size_t width;
  bool valid;
};

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One rune at s[i] as Go's utf8.DecodeRuneInString reads it: an invalid or truncated sequence
// is one byte wide and gives U+FFFD.
Decoded decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  // Bounds for the first continuation byte only. The narrowed cases below refuse overlong forms,
  // such as E0 80 80, as well as surrogates and values past the Unicode range.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {kRuneError, 1, false};
  }
  // i + need is the index of the sequence's last byte, so it must lie inside s.
  if (i + need >= s.size()) return {kRuneError, 1, false};  // truncated
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : !isContinuation(b)) return {kRuneError, 1, false};
    // Each continuation byte adds six bits: C3 A9 starts with r = 0x03 and gives 0x03 << 6 | 0x29
    // = 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1, true};
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexDigits[(v >> shift) & 0xF]);
}

// The start of the rune that holds byte i (i itself unless it continues a valid sequence).
size_t runeStartAt(std::string_view s, size_t i) {
  // Three bytes back is enough, since a rune has at most four. In "a€" (61 E2 82 AC) with i = 3,
  // 82 is skipped and E2 is found at back = 2; its width 3 exceeds 2, so the result is 1.
  for (size_t back = 1; back <= 3 && back <= i; ++back) {
    const auto b = static_cast<unsigned char>(s[i - back]);
    if (isContinuation(b)) continue;
    Decoded d = decodeRune(s, i - back);
    // A rune that ends before byte i does not hold it: a stray continuation byte after "a" sees
    // width 1 and back 1, and stays its own start.
    return d.width > back ? i - back : i;
  }
  return i;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Undecodable bytes compare as U+FFFD, so one in the cutset matches any other in the text.
bool inCutset(char32_t r, std::string_view cutset) {
  for (size_t i = 0; i < cutset.size();) {
    Decoded d = decodeRune(cutset, i);
    if (d.rune == r) return true;
    i += d.width;
  }
  return false;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    Decoded d = decodeRune(s, i);
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    // Tested before isPrint, so that these two are escaped even when they count as printable.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, d.width));
    } else if (r >= '\a' && r <= '\r') {
      out.push_back('\\');
      // '\n' is 10 and '\a' is 7, so index 3 picks 'n'.
      out.push_back("abtnvfr"[r - '\a']);  // \a \b \t \n \v \f \r, in the order of their codes
    } else if (r < ' ' || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

// The values are code points, not bytes: 0x85 and 0xA0 take two bytes each in UTF-8.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Decoded d = decodeRune(s, start);
    if (!d.valid || !isUnicodeSpace(d.rune)) break;
    start += d.width;
  }
  size_t end = s.size();
  // Stopping at start keeps text made only of spaces from being trimmed twice; it gives an empty
  // string.
  while (end > start) {
    size_t r = runeStartAt(s, end - 1);
    Decoded d = decodeRune(s, r);
    if (!d.valid || !isUnicodeSpace(d.rune)) break;
    end = r;
  }
  return std::string(s.substr(start, end - start));
}

// Cuts before a rune that would straddle the limit, so the result may be shorter than maxBytes:
// "a€" with 3 gives "a".
std::string truncateUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  return std::string(s.substr(0, runeStartAt(s, maxBytes)));
}

std::string lastBytesUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t start = s.size() - maxBytes;
  size_t r = runeStartAt(s, start);
  // The cut fell inside a rune, so that whole rune is dropped: for "€a" with maxBytes 2, start is
  // 2 and r is 0, and start moves to 3, leaving "a".
  if (r != start) start = r + decodeRune(s, r).width;
  return std::string(s.substr(start));
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = decodeRune(s, i);
    if (!d.valid) return false;
    i += d.width;
  }
  return true;
}

// A run of invalid bytes gives one replacement, not one per byte: "a", FF, FE, "b" with "?"
// becomes "a?b".
std::string toValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool inInvalid = false;
  for (size_t i = 0; i < s.size();) {
    Decoded d = decodeRune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.width));
      inInvalid = false;
    } else if (!inInvalid) {
      out.append(replacement);
      inInvalid = true;
    }
    i += d.width;
  }
  return out;
}

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    Decoded d = decodeRune(s, i);
    out.push_back(d.rune);
    i += d.width;
  }
  return out;
}

// n counts steps while i moves by each rune's width; an invalid byte counts as one rune.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).width;
  return n;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte runes are 0x80 or above and never match A to Z, so they pass unchanged.
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string lowerFirstASCII(std::string s) {
  if (!s.empty()) s[0] = lowerASCII(s[0]);
  return s;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool hasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Given both ends, std::equal returns false for different lengths instead of reading past the
  // shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {  // one part per rune, as Go does
    for (size_t i = 0; i < s.size();) {
      size_t w = decodeRune(s, i).width;
      out.emplace_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  // Empty parts are kept: "a,,b" gives "a", "", "b", and an empty s gives one empty part.
  size_t start = 0;
  for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + sep.size()) {
    out.emplace_back(s.substr(start, pos - start));
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

std::string trimRight(std::string_view s, std::string_view cutset) {
  size_t end = s.size();
  while (end > 0) {
    size_t r = runeStartAt(s, end - 1);
    // Whole runes are compared, so a cutset of "€" cannot strip single bytes from another rune
    // that shares them.
    if (!inCutset(decodeRune(s, r).rune, cutset)) break;
    end = r;
  }
  return std::string(s.substr(0, end));
}

std::string trimLeft(std::string_view s, std::string_view cutset) {
  size_t start = 0;
  while (start < s.size()) {
    Decoded d = decodeRune(s, start);
    if (!inCutset(d.rune, cutset)) break;
    start += d.width;
  }
  return std::string(s.substr(start));
}

// Takes digits only; a sign, a space or an empty string gives nullopt.
std::optional<uint64_t> parseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, as the product could wrap. With v = 1844674407370955161, digit 5
    // passes and gives the maximum, while digit 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    // Only one sign is taken off, so "+-5" and a lone "-" fail in parseUint64.
    s.remove_prefix(1);
  }
  auto magnitude = parseUint64(s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 does not fit a positive int64_t, so the minimum is
    // returned directly rather than by negation.
    return *magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

}  // namespace tovrel::base
