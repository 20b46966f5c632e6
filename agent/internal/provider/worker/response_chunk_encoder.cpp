#include "agent/internal/provider/worker/response_chunk_encoder.h"

#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <charconv>
#include <cstring>
#include <limits>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/json.h"
#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::provider {

namespace {

size_t base64Length(size_t n) { return (n + 2) / 3 * 4; }

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two base64 characters, so three bytes take two lookups.
struct Base64Pairs {
  char pair[4096][2];
  constexpr Base64Pairs() : pair() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = kBase64Alphabet[v >> 6];
      pair[v][1] = kBase64Alphabet[v & 63];
    }
  }
};
constexpr Base64Pairs kBase64Pairs;

// Standard padded base64 of the bytes at p, written at out; returns the end of the text.
char* writeBase64Scalar(char* out, const unsigned char* p, size_t n) {
  // Six bytes to eight characters per step, from one 8-byte load (two bytes are read ahead).
  for (; n >= 8; n -= 6, p += 6, out += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(out, kBase64Pairs.pair[(v >> 52) & 0xfff], 2);
    std::memcpy(out + 2, kBase64Pairs.pair[(v >> 40) & 0xfff], 2);
    std::memcpy(out + 4, kBase64Pairs.pair[(v >> 28) & 0xfff], 2);
    std::memcpy(out + 6, kBase64Pairs.pair[(v >> 16) & 0xfff], 2);
  }
  for (; n >= 3; n -= 3, p += 3, out += 4) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(out, kBase64Pairs.pair[v >> 12], 2);
    std::memcpy(out + 2, kBase64Pairs.pair[v & 0xfff], 2);
  }
  if (n > 0) {
    const uint32_t v = (uint32_t{p[0]} << 16) | (n == 2 ? uint32_t{p[1]} << 8 : 0);
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 63];
    out[2] = n == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[3] = '=';
    out += 4;
  }
  return out;
}

#if defined(__x86_64__)
// 24 bytes to 32 characters per step with AVX2: each 128-bit lane spreads its 12 bytes over four
// 32-bit groups, cuts out the 6-bit values with two multiplies and turns them into characters
// with one table lookup of an offset per range (A-Z, a-z, 0-9, '+', '/').
__attribute__((target("avx2"))) char* writeBase64AVX2(char* out, const unsigned char* p, size_t n) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // 16-byte loads at p and p + 12 read four bytes past the 24 taken.
  for (; n >= 28; n -= 24, p += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(t1, t3);
    __m256i reduced = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    reduced = _mm256_sub_epi8(reduced, _mm256_cmpgt_epi8(indices, _mm256_set1_epi8(25)));
    const __m256i text = _mm256_add_epi8(indices, _mm256_shuffle_epi8(offsets, reduced));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
  }
  return writeBase64Scalar(out, p, n);
}
#endif

// Writes the standard padded base64 of in at out (base64Length(in.size()) bytes); returns the end.
char* writeBase64(char* out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
#if defined(__x86_64__)
  static const bool kAVX2 = __builtin_cpu_supports("avx2");
  if (kAVX2) return writeBase64AVX2(out, p, in.size());
#endif
  return writeBase64Scalar(out, p, in.size());
}

char* writeText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

void appendDecimal(std::string& out, uint64_t v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

}  // namespace

base::Result<ResponseChunkEncoder> ResponseChunkEncoder::create(std::string_view requestID,
                                                                const protocol::RunRequest& request,
                                                                std::string_view responseKey) {
  ResponseChunkEncoder e(TOVREL_TRY(protocol::ResponseSealer::create(responseKey)));
  e.requestID_ = requestID;
  e.request_.ModelID = request.ModelID;
  e.request_.SecurityLevel = request.SecurityLevel;
  e.request_.ExecutionVariant = request.ExecutionVariant;

  // The members before the sequence, as Message::toJson writes them for a response_chunk.
  std::string& p = e.linePrefix_;
  p = "{\"version\":";
  appendDecimal(p, static_cast<uint64_t>(protocol::kProtocolVersion));
  p += ",\"type\":\"";
  p += protocol::msgtype::kResponseChunk;
  p += '"';
  if (!requestID.empty()) {
    p += ",\"request_id\":";
    p += base::json::dump(base::json::OJson(std::string(requestID)));  // the writer's own escaping
  }
  p += ",\"chunk\":{\"encrypted_data\":{\"scheme\":\"";
  p += protocol::kPayloadScheme;
  p += "\",\"sequence\":";
  return e;
}

base::Status ResponseChunkEncoder::seal(uint64_t sequence, char* piece, size_t n) {
  additionalData_ = protocol::ResponseAdditionalData(requestID_, request_, sequence);
  return sealer_.seal(piece, n, additionalData_);
}

base::Result<std::string_view> ResponseChunkEncoder::sealLine(uint64_t sequence, char* piece, size_t n) {
  TOVREL_TRYV(seal(sequence, piece, n));
  const std::string_view ciphertext(piece, n + protocol::kTagBytes);
  static constexpr std::string_view kNonce = ",\"nonce\":\"";
  static constexpr std::string_view kCiphertext = "\",\"ciphertext\":\"";
  static constexpr std::string_view kAdditionalData = "\",\"additional_data\":\"";
  static constexpr std::string_view kClose = "\"}}}";
  const size_t most = linePrefix_.size() + 20 + kNonce.size() + base64Length(sealer_.nonce().size()) +
                      kCiphertext.size() + base64Length(ciphertext.size()) + kAdditionalData.size() +
                      base64Length(additionalData_.size()) + kClose.size();
  // Grown, never shrunk or cleared: writing over old bytes needs no zero fill first.
  if (line_.size() < most) line_.resize(most);
  char* out = line_.data();
  out = writeText(out, linePrefix_);
  out = std::to_chars(out, out + 20, sequence).ptr;
  out = writeText(out, kNonce);
  out = writeBase64(out, sealer_.nonce());
  out = writeText(out, kCiphertext);
  out = writeBase64(out, ciphertext);
  out = writeText(out, kAdditionalData);
  out = writeBase64(out, additionalData_);
  out = writeText(out, kClose);
  return std::string_view(line_.data(), static_cast<size_t>(out - line_.data()));
}

base::Result<protocol::Message> ResponseChunkEncoder::sealMessage(uint64_t sequence, char* piece, size_t n) {
  TOVREL_TRYV(seal(sequence, piece, n));
  protocol::EncryptedResponseChunk chunk;
  chunk.Scheme = protocol::kPayloadScheme;
  chunk.Sequence = sequence;
  chunk.Nonce = sealer_.nonce();
  chunk.Ciphertext.assign(piece, n + protocol::kTagBytes);
  chunk.AdditionalData = additionalData_;
  protocol::Message m;
  m.Type = protocol::msgtype::kResponseChunk;
  m.RequestID = requestID_;
  m.Chunk = protocol::ResponseChunk{std::move(chunk)};
  return m;
}

}  // namespace tovrel::provider
