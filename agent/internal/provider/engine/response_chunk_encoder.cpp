/*
 * Encrypts answer pieces with AES-256-GCM and wraps them as response_chunk messages. create keys
 * the cipher and writes the part of the JSON line that stays the same; after that sealLine and
 * sealMessage both go through seal, which leaves nonce, additional data and ciphertext in members
 * for them to encode. Those members are overwritten by the next call, so one encoder cannot serve
 * two threads at once.
 */
#include "agent/internal/provider/engine/response_chunk_encoder.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <limits>

#include "agent/internal/base/json.h"
#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::provider {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Prefers OpenSSL's own reason and uses the given text only when there is none. The queue belongs
// to the thread, so it is emptied to keep leftovers out of a later, unrelated error.
base::Error sealError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) text = reason;
  }
  ERR_clear_error();
  return base::Error(std::move(text));
}

// Rounds up to whole groups of three bytes, four characters per group: 5 bytes give 7 / 3 = 2
// groups, so 8 characters, and 0 bytes give 0.
size_t base64Length(size_t n) { return (n + 2) / 3 * 4; }

// Appends the standard padded base64 of the bytes.
void appendBase64(std::string& out, std::string_view in) {
  const size_t at = out.size();
  out.resize(at + base64Length(in.size()) + 1);  // EVP_EncodeBlock writes a NUL after the text
  const int n = EVP_EncodeBlock(bytes(out) + at, bytes(in), static_cast<int>(in.size()));
  // The returned count leaves out the NUL, so this cuts it off again.
  out.resize(at + static_cast<size_t>(n));
}

void appendDecimal(std::string& out, uint64_t v) {
  // The largest uint64_t has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

}  // namespace

base::Result<ResponseChunkEncoder> ResponseChunkEncoder::create(std::string_view requestID,
                                                               const protocol::RunRequest& request,
                                                               std::string_view responseKey) {
  if (responseKey.size() != protocol::kPayloadKeyBytes) return base::fail("invalid response encryption key");
  ResponseChunkEncoder e;
  e.requestID_ = requestID;
  e.request_.ModelID = request.ModelID;
  e.request_.SecurityLevel = request.SecurityLevel;
  e.request_.ExecutionVariant = request.ExecutionVariant;
  e.cipher_ = EVP_CIPHER_CTX_new();
  if (e.cipher_ == nullptr) return base::fail(sealError("create payload AEAD"));
  // Sets cipher and key but no nonce; seal supplies that per piece. On failure the local encoder's
  // destructor frees the context.
  if (EVP_EncryptInit_ex2(e.cipher_, EVP_aes_256_gcm(), bytes(responseKey), nullptr, nullptr) <= 0) {
    return base::fail(sealError("seal failed"));
  }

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
  // Sized once here: seal fills whatever length it finds. No other length is set on the cipher, so
  // this must be GCM's default of 12 bytes.
  e.nonce_.resize(protocol::kNonceBytes);
  return e;
}

ResponseChunkEncoder::~ResponseChunkEncoder() {
  if (cipher_ != nullptr) EVP_CIPHER_CTX_free(cipher_);  // wipes the key schedule
}

// Assigning is sound here because cipher_ starts as nullptr by its member initializer, so there is
// nothing to free.
ResponseChunkEncoder::ResponseChunkEncoder(ResponseChunkEncoder&& other) noexcept { *this = std::move(other); }

ResponseChunkEncoder& ResponseChunkEncoder::operator=(ResponseChunkEncoder&& other) noexcept {
  if (this == &other) return *this;
  if (cipher_ != nullptr) EVP_CIPHER_CTX_free(cipher_);
  // Leaves the source without a context, or both destructors would free the same one.
  cipher_ = std::exchange(other.cipher_, nullptr);
  requestID_ = std::move(other.requestID_);
  request_ = std::move(other.request_);
  linePrefix_ = std::move(other.linePrefix_);
  nonce_ = std::move(other.nonce_);
  additionalData_ = std::move(other.additionalData_);
  ciphertext_ = std::move(other.ciphertext_);
  line_ = std::move(other.line_);
  return *this;
}

base::Status ResponseChunkEncoder::seal(uint64_t sequence, std::string_view piece) {
  // OpenSSL takes lengths as int, and the ciphertext with its tag has to fit one too.
  if (piece.size() > static_cast<size_t>(std::numeric_limits<int>::max()) - protocol::kTagBytes) {
    return base::fail("payload too large");
  }
  // A GCM nonce used twice under one key exposes the texts and allows forged tags, so a failed
  // draw must stop the seal.
  if (RAND_bytes(bytes(nonce_), static_cast<int>(nonce_.size())) != 1) {
    return base::failWrap("generate payload nonce", sealError("random source failed"));
  }
  additionalData_ = protocol::ResponseAdditionalData(requestID_, request_, sequence);
  ciphertext_.resize(piece.size() + protocol::kTagBytes);
  int len = 0;
  int total = 0;
  // The null cipher and key keep what create set, and the new nonce starts a new message.
  // Additional data goes in through a null output and must come before the piece. Both updates
  // write len, so afterwards it holds the piece's count.
  if (EVP_EncryptInit_ex2(cipher_, nullptr, nullptr, bytes(nonce_), nullptr) <= 0 ||
      EVP_EncryptUpdate(cipher_, nullptr, &len, bytes(additionalData_), static_cast<int>(additionalData_.size())) <=
          0 ||
      EVP_EncryptUpdate(cipher_, bytes(ciphertext_), &len, bytes(piece), static_cast<int>(piece.size())) <= 0) {
    return base::fail(sealError("seal failed"));
  }
  total = len;
  // The tag exists only once Final has run, and it goes into the space kept behind the piece.
  if (EVP_EncryptFinal_ex(cipher_, bytes(ciphertext_) + total, &len) <= 0 ||
      EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(protocol::kTagBytes),
                          ciphertext_.data() + piece.size()) <= 0) {
    return base::fail(sealError("seal failed"));
  }
  return {};
}

base::Result<std::string_view> ResponseChunkEncoder::sealLine(uint64_t sequence, std::string_view piece) {
  TOVREL_TRYV(seal(sequence, piece));
  line_.clear();
  // Only saves reallocations; the string would still grow if the estimate were short.
  line_.reserve(linePrefix_.size() + 96 + base64Length(ciphertext_.size()) + base64Length(additionalData_.size()));
  line_ += linePrefix_;
  appendDecimal(line_, sequence);
  line_ += ",\"nonce\":\"";
  appendBase64(line_, nonce_);
  line_ += "\",\"ciphertext\":\"";
  appendBase64(line_, ciphertext_);
  line_ += "\",\"additional_data\":\"";
  appendBase64(line_, additionalData_);
  // Ends the text, then closes encrypted_data, chunk and the message.
  line_ += "\"}}}";
  return std::string_view(line_);
}

base::Result<protocol::Message> ResponseChunkEncoder::sealMessage(uint64_t sequence, std::string_view piece) {
  TOVREL_TRYV(seal(sequence, piece));
  protocol::EncryptedResponseChunk chunk;
  chunk.Scheme = protocol::kPayloadScheme;
  chunk.Sequence = sequence;
  // Copied, not moved: nonce_ must keep its length, since seal draws as many random bytes as it
  // holds.
  chunk.Nonce = nonce_;
  chunk.Ciphertext = ciphertext_;
  chunk.AdditionalData = additionalData_;
  protocol::Message m;
  m.Type = protocol::msgtype::kResponseChunk;
  m.RequestID = requestID_;
  m.Chunk = protocol::ResponseChunk{std::move(chunk)};
  return m;
}

}  // namespace tovrel::provider
