/*
 * Seals response pieces in place with AES-256-GCM through one OpenSSL context that create keys
 * once. seal takes the next nonce from a batch of random ones and hands it to sealWithNonce, which
 * feeds in the additional data, encrypts the piece and appends the tag. A nonce must not repeat
 * under one key, so each is counted and wiped from the batch before it is used. On failure the
 * piece is zeroed, so a caller cannot send half-sealed plaintext by mistake.
 */
#include "agent/internal/protocol/response_sealer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <limits>
#include <utility>

#include "agent/internal/base/crypto.h"
#include "agent/internal/protocol/payload_crypto.h"

namespace tovrel::protocol {

namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The reason of the oldest queued OpenSSL error (or the fallback), and an empty queue after.
base::Error sealError(std::string_view fallback) {
  // Zero means the queue was empty, and the reason lookup may return null; in both cases the
  // fallback text stays.
  unsigned long code = ERR_get_error();
  std::string text(fallback);
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) text = reason;
  }
  // The queue belongs to the thread, so entries left here could be reported as the reason of a
  // later, unrelated failure.
  ERR_clear_error();
  return base::Error(std::move(text));
}

}  // namespace

base::Result<ResponseSealer> ResponseSealer::create(std::string_view responseKey) {
  // OpenSSL gets only a pointer and reads 32 bytes from it, so a shorter key has to be refused
  // before the call.
  if (responseKey.size() != kPayloadKeyBytes) return base::fail("invalid response encryption key");
  ResponseSealer s;
  s.cipher_ = EVP_CIPHER_CTX_new();
  if (s.cipher_ == nullptr) return base::fail(sealError("create payload AEAD"));
  // Sets the cipher and key but no nonce, which comes with each piece. On failure s goes out of
  // scope and its destructor frees the context.
  if (EVP_EncryptInit_ex2(s.cipher_, EVP_aes_256_gcm(), bytes(responseKey), nullptr, nullptr) <= 0) {
    return base::fail(sealError("seal failed"));
  }
  s.nonce_.resize(kNonceBytes);
  s.nonces_.resize(kNonceBatch * kNonceBytes);
  return s;
}

ResponseSealer::~ResponseSealer() {
  if (cipher_ != nullptr) EVP_CIPHER_CTX_free(cipher_);  // wipes the key schedule
}

// The member defaults leave cipher_ null, so the assignment has no context to free.
ResponseSealer::ResponseSealer(ResponseSealer&& other) noexcept { *this = std::move(other); }

ResponseSealer& ResponseSealer::operator=(ResponseSealer&& other) noexcept {
  if (this == &other) return *this;
  if (cipher_ != nullptr) EVP_CIPHER_CTX_free(cipher_);
  cipher_ = std::exchange(other.cipher_, nullptr);
  nonce_ = std::move(other.nonce_);
  nonces_ = std::move(other.nonces_);
  // The source's batch counts as spent, so the two objects cannot hand out the same nonce.
  noncesUsed_ = std::exchange(other.noncesUsed_, kNonceBatch);
  return *this;
}

base::Status ResponseSealer::seal(char* piece, size_t n, std::string_view additionalData) {
  if (noncesUsed_ == kNonceBatch) {
    if (RAND_bytes(bytes(nonces_), static_cast<int>(nonces_.size())) != 1) {
      base::secureZero(piece, n);  // may still hold plaintext
      return base::fail(base::Error::wrap("generate payload nonce", sealError("random source failed")));
    }
    // Reset only after a successful draw; after a failed one the count stays at 64 and the next
    // call draws again.
    noncesUsed_ = 0;
  }
  // With 5 nonces used, the next starts at byte 60. It is taken before sealing, so a failed seal
  // uses up its nonce too.
  char* next = nonces_.data() + noncesUsed_ * kNonceBytes;
  std::memcpy(nonce_.data(), next, kNonceBytes);
  base::secureZero(next, kNonceBytes);
  ++noncesUsed_;
  return sealWithNonce(nonce_, piece, n, additionalData);
}

base::Status ResponseSealer::sealWithNonce(std::string_view nonce, char* piece, size_t n,
                                           std::string_view additionalData) {
  auto fail = [piece, n](base::Error e) {
    base::secureZero(piece, n);  // may still hold plaintext
    return std::unexpected(std::move(e));
  };
  if (nonce.size() != kNonceBytes) return fail(base::Error("invalid payload nonce"));
  constexpr size_t kMaxInt = static_cast<size_t>(std::numeric_limits<int>::max());
  // Subtracting the tag size from the limit avoids overflow in n + kTagBytes; the lengths are cast
  // to int below.
  if (n > kMaxInt - kTagBytes || additionalData.size() > kMaxInt)
    return fail(base::Error("payload too large"));
  // seal passes a view of nonce_ itself, which needs no copy.
  if (nonce.data() != nonce_.data()) nonce_.assign(nonce);
  auto* data = reinterpret_cast<unsigned char*>(piece);
  int len = 0;
  // The order is fixed: nonce, additional data (null output), piece, final, tag. Null cipher and
  // key keep the key already set. The second update overwrites len, so data + len is the end of
  // the piece, where the tag goes.
  if (EVP_EncryptInit_ex2(cipher_, nullptr, nullptr, bytes(nonce_), nullptr) <= 0 ||
      EVP_EncryptUpdate(cipher_, nullptr, &len, bytes(additionalData),
                        static_cast<int>(additionalData.size())) <= 0 ||
      EVP_EncryptUpdate(cipher_, data, &len, data, static_cast<int>(n)) <= 0 ||
      EVP_EncryptFinal_ex(cipher_, data + len, &len) <= 0 ||
      EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), data + n) <= 0) {
    return fail(sealError("seal failed"));
  }
  return {};
}

}  // namespace tovrel::protocol
