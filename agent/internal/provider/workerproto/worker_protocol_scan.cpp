#include "agent/internal/provider/workerproto/worker_protocol_scan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <cstring>
#include <limits>

#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::provider {

namespace {

// The envelope check's limits of a chunk.
constexpr size_t kMaxRequestIDBytes = 128;
constexpr size_t kMinCiphertextBytes = protocol::kTagBytes;
constexpr size_t kMaxCiphertextBytes = (size_t{64} << 10) + protocol::kTagBytes;
constexpr size_t kMaxAdditionalDataBytes = 1024;

constexpr std::array<bool, 256> base64Alphabet() {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  t['+'] = t['/'] = true;
  return t;
}
constexpr std::array<bool, 256> kBase64Alphabet = base64Alphabet();

bool alphabetScalar(const unsigned char* p, size_t n) {
  bool ok = true;
  for (size_t i = 0; i < n; ++i) ok &= kBase64Alphabet[p[i]];
  return ok;
}

#if defined(__x86_64__)
// 32 characters per step: a byte is in the alphabet when it lies in one of the ranges A-Z, a-z,
// 0-9 or is '+' or '/'. Signed compares leave every byte of 0x80 and above outside all ranges.
__attribute__((target("avx2"), always_inline)) inline __m256i inRange(__m256i v, char low, char high) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(static_cast<char>(low - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high + 1)), v));
}

__attribute__((target("avx2"))) bool alphabetAVX2(const unsigned char* p, size_t n) {
  __m256i all = _mm256_set1_epi8(-1);
  for (; n >= 32; n -= 32, p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i ok = _mm256_or_si256(inRange(v, 'A', 'Z'), inRange(v, 'a', 'z'));
    ok = _mm256_or_si256(ok, inRange(v, '0', '9'));
    ok = _mm256_or_si256(ok, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('+')));
    ok = _mm256_or_si256(ok, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/')));
    all = _mm256_and_si256(all, ok);
  }
  return _mm256_movemask_epi8(all) == -1 && alphabetScalar(p, n);
}
#endif

bool inAlphabet(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
#if defined(__x86_64__)
  static const bool kAVX2 = __builtin_cpu_supports("avx2");
  if (kAVX2) return alphabetAVX2(p, text.size());
#endif
  return alphabetScalar(p, text.size());
}

// A reading position in one line; every step fails rather than guess.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool eat(char c) {
    space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool atEnd() {
    space();
    return p_ == end_;
  }
  // A string of printable ASCII without escapes (so its text is its value); its content.
  std::optional<std::string_view> plainString() {
    if (!eat('"')) return std::nullopt;
    const char* begin = p_;
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
      ++p_;
    }
    if (p_ == end_) return std::nullopt;
    std::string_view s(begin, static_cast<size_t>(p_ - begin));
    ++p_;
    return s;
  }
  // A string whose characters the caller checks: the text up to the next double quote.
  std::optional<std::string_view> rawString() {
    if (!eat('"')) return std::nullopt;
    const void* close = std::memchr(p_, '"', static_cast<size_t>(end_ - p_));
    if (close == nullptr) return std::nullopt;
    std::string_view s(p_, static_cast<size_t>(static_cast<const char*>(close) - p_));
    p_ = static_cast<const char*>(close) + 1;
    return s;
  }
  // A non-negative integer as JSON writes it (no sign, no leading zero, no fraction or exponent),
  // up to the largest signed 64-bit value.
  std::optional<uint64_t> integer() {
    space();
    const char* begin = p_;
    uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<uint64_t>(*p_ - '0');
      if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
      ++p_;
    }
    const size_t n = static_cast<size_t>(p_ - begin);
    if (n == 0 || (n > 1 && *begin == '0')) return std::nullopt;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return std::nullopt;
    return v;
  }

 private:
  const char* p_;
  const char* end_;
};

// Reads the members of one object, handing each key to `member`, which reads the value; fails on
// a repeated key (bit of `seen`), on any member fails, and unless every bit of `required` was seen.
template <class F>
bool readObject(Cursor& c, unsigned required, F&& member) {
  if (!c.eat('{')) return false;
  unsigned seen = 0;
  if (c.eat('}')) return required == 0;
  do {
    auto key = c.plainString();
    if (!key || !c.eat(':')) return false;
    const unsigned bit = member(*key);
    if (bit == 0 || (seen & bit) != 0) return false;
    seen |= bit;
  } while (c.eat(','));
  return c.eat('}') && seen == required;
}

bool base64Field(Cursor& c, std::string_view& out, size_t low, size_t high) {
  // The alphabet check covers the string's characters, so the scan only looks for its end.
  auto text = c.rawString();
  if (!text) return false;
  auto n = base64DecodedLength(*text);
  if (!n || *n < low || *n > high) return false;
  out = *text;
  return true;
}

}  // namespace

std::optional<size_t> base64DecodedLength(std::string_view text) {
  const size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (n > 0 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  if (!inAlphabet(text.substr(0, n - pad))) return std::nullopt;
  return n / 4 * 3 - pad;
}

std::optional<ChunkLine> scanResponseChunkLine(std::string_view line) {
  ChunkLine out;
  Cursor c(line);
  auto encryptedData = [&c, &out](std::string_view key) -> unsigned {
    if (key == "scheme") {
      auto scheme = c.plainString();
      return scheme && *scheme == protocol::kPayloadScheme ? 1 : 0;
    }
    if (key == "sequence") {
      auto sequence = c.integer();
      if (!sequence) return 0;
      out.sequence = *sequence;
      return 2;
    }
    if (key == "nonce") {
      return base64Field(c, out.nonce, protocol::kNonceBytes, protocol::kNonceBytes) ? 4 : 0;
    }
    if (key == "ciphertext")
      return base64Field(c, out.ciphertext, kMinCiphertextBytes, kMaxCiphertextBytes) ? 8 : 0;
    if (key == "additional_data")
      return base64Field(c, out.additionalData, 1, kMaxAdditionalDataBytes) ? 16 : 0;
    return 0;
  };
  auto chunk = [&c, &encryptedData](std::string_view key) -> unsigned {
    return key == "encrypted_data" && readObject(c, 31, encryptedData) ? 1 : 0;
  };
  auto message = [&](std::string_view key) -> unsigned {
    if (key == "version") {
      auto version = c.integer();
      return version && *version == static_cast<uint64_t>(protocol::kProtocolVersion) ? 1 : 0;
    }
    if (key == "type") {
      auto type = c.plainString();
      return type && *type == protocol::msgtype::kResponseChunk ? 2 : 0;
    }
    if (key == "request_id") {
      auto id = c.plainString();
      if (!id || id->empty() || id->size() > kMaxRequestIDBytes) return 0;
      out.requestID = *id;
      return 4;
    }
    if (key == "chunk") return readObject(c, 1, chunk) ? 8 : 0;
    return 0;
  };
  if (!readObject(c, 15, message) || !c.atEnd()) return std::nullopt;
  return out;
}

}  // namespace tovrel::provider
