#include "agent/internal/base/text.h"

#include <ctime>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <limits>

namespace tovrel::base {
namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char kHexDigits[] = "0123456789abcdef";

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
  if (i + need >= s.size()) return {kRuneError, 1, false};  // truncated
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : !isContinuation(b)) return {kRuneError, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1, true};
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHexDigits[(v >> shift) & 0xF]);
}

// The start of the rune that holds byte i (i itself unless it continues a valid sequence).
size_t runeStartAt(std::string_view s, size_t i) {
  for (size_t back = 1; back <= 3 && back <= i; ++back) {
    const auto b = static_cast<unsigned char>(s[i - back]);
    if (isContinuation(b)) continue;
    Decoded d = decodeRune(s, i - back);
    return d.width > back ? i - back : i;
  }
  return i;
}

bool inCutset(char32_t r, std::string_view cutset) {
  for (size_t i = 0; i < cutset.size();) {
    Decoded d = decodeRune(cutset, i);
    if (d.rune == r) return true;
    i += d.width;
  }
  return false;
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

void appendPadded(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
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
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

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
  while (end > start) {
    size_t r = runeStartAt(s, end - 1);
    Decoded d = decodeRune(s, r);
    if (!d.valid || !isUnicodeSpace(d.rune)) break;
    end = r;
  }
  return std::string(s.substr(start, end - start));
}

std::string truncateUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  return std::string(s.substr(0, runeStartAt(s, maxBytes)));
}

std::string lastBytesUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t start = s.size() - maxBytes;
  size_t r = runeStartAt(s, start);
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

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).width;
  return n;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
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
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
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

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendHex(out, b, 2);
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 0x3F];
    o[2] = kBase64Alphabet[(v >> 6) & 0x3F];
    o[3] = kBase64Alphabet[v & 0x3F];
    o += 4;
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kBase64Alphabet[(v >> 18) & 0x3F];
    o[1] = kBase64Alphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    o[3] = '=';
  }
  return out;
}

namespace {

// Decoding table: the value of each alphabet byte, -1 for every other byte.
struct Base64Table {
  int8_t value[256];
  constexpr Base64Table() : value() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int k = 0; k < 64; ++k)
      value[static_cast<unsigned char>(kBase64Alphabet[k])] = static_cast<int8_t>(k);
  }
};

#if defined(__x86_64__)
// Decodes 32 characters at a time into 24 bytes at out while they are all of the alphabet; the
// characters consumed (a multiple of 32, at most n). Values and checks are the table's: a block
// with any other byte is left to the caller.
__attribute__((target("avx2"))) size_t base64DecodeAVX2(const unsigned char* in, size_t n, char* out) {
  // Validity by nibbles: a byte is of the alphabet exactly when the two lookups share no bit.
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13,
                                         0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                         0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a character to get its value, by its high nibble ('/' apart).
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16,
                                           19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                                        4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(v, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i isSlash = _mm256_cmpeq_epi8(v, mask2F);
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(isSlash, hiNibbles)));
    // Four 6-bit values into three bytes: pairs into 12 bits, then into 24, then packed.
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
    out += 24;
  }
  return i;
}
#endif

}  // namespace

std::optional<size_t> base64DecodedLength(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  static const Base64Table table;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t pad = 0;
  if (n > 0 && in[n - 1] == '=') pad = in[n - 2] == '=' ? 2 : 1;
  int8_t all = 0;  // negative once any character is not of the alphabet
  for (size_t i = 0; i < n - pad; ++i) all = static_cast<int8_t>(all | table.value[in[i]]);
  if (all < 0) return std::nullopt;
  return n / 4 * 3 - pad;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  static const Base64Table table;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  int pad = 0;
  if (n > 0 && in[n - 1] == '=') pad = in[n - 2] == '=' ? 2 : 1;
  std::string out(n / 4 * 3 - static_cast<size_t>(pad), '\0');
  char* o = out.data();
  // Whole groups, the last one apart when it carries padding.
  const size_t whole = pad > 0 ? n - 4 : n;
  size_t i = 0;
#if defined(__x86_64__)
  static const bool kAVX2 = __builtin_cpu_supports("avx2");
  if (kAVX2) {
    i = base64DecodeAVX2(in, whole, o);
    o += i / 4 * 3;
  }
#endif
  for (; i < whole; i += 4) {
    const int a = table.value[in[i]], b = table.value[in[i + 1]], c = table.value[in[i + 2]],
              d = table.value[in[i + 3]];
    if ((a | b | c | d) < 0) return std::nullopt;  // foreign character, or '=' out of place
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  if (pad > 0) {
    const size_t i = n - 4;
    const int a = table.value[in[i]], b = table.value[in[i + 1]];
    const int c = pad == 2 ? 0 : table.value[in[i + 2]];
    if ((a | b | c) < 0) return std::nullopt;
    const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
    o[0] = static_cast<char>(v >> 16);
    if (pad == 1) o[1] = static_cast<char>(v >> 8);
  }
  return out;
}

std::string base32EncodeNoPad(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    buffer = buffer << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::optional<uint64_t> parseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto magnitude = parseUint64(s);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    return *magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  int64_t offset = 0;
  if (!utc) {
    auto tt = static_cast<time_t>(secs);
    std::tm local{};
    if (::localtime_r(&tt, &local) != nullptr) offset = local.tm_gmtoff;
  }
  const int64_t shifted = secs + offset;
  int64_t days = shifted / 86400, rem = shifted % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);

  std::string out;
  appendPadded(out, year, 4);
  out.push_back('-');
  appendPadded(out, month, 2);
  out.push_back('-');
  appendPadded(out, day, 2);
  out.push_back('T');
  appendPadded(out, rem / 3600, 2);
  out.push_back(':');
  appendPadded(out, rem / 60 % 60, 2);
  out.push_back(':');
  appendPadded(out, rem % 60, 2);
  if (frac != 0) {
    std::string digits;
    appendPadded(digits, frac, 9);
    while (digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out += digits;
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    appendPadded(out, minutes / 60, 2);
    out.push_back(':');
    appendPadded(out, minutes % 60, 2);
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view s) {
  size_t pos = 0;
  auto number = [&](size_t digits, int64_t& v) {
    if (pos + digits > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < digits; ++k) {
      char c = s[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int64_t year, month, day, hour, minute, second;
  if (!number(4, year) || !literal('-') || !number(2, month) || !literal('-') || !number(2, day) ||
      !literal('T') || !number(2, hour) || !literal(':') || !number(2, minute) || !literal(':') ||
      !number(2, second)) {
    return std::nullopt;
  }
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;

  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int64_t offset = 0;
  if (literal('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos++] == '-';
    int64_t oh, om;
    if (!number(2, oh) || !literal(':') || !number(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                       hour * 3600 + minute * 60 + second - offset;
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace tovrel::base
