// The binary-to-text encodings that text.h declares: hex, base64 (standard alphabet, padded; long
// texts decoded 32 characters at a time where the processor has AVX2) and base32.
#include <cstdint>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "agent/internal/base/text.h"

namespace tovrel::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0xF]);
  }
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

}  // namespace tovrel::base
