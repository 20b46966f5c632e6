// ResponseSealer: the sealing of an answer's pieces, AES-256-GCM under the request's 32-byte
// response key. The cipher is keyed once for the whole answer and each piece is sealed in place
// with a fresh random nonce (drawn from the system's random source in batches, each used once).
// The worker's chunk encoder and EncryptResponse both seal through it.
// Move-only; belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

struct evp_cipher_ctx_st;

namespace tovrel::protocol {

class ResponseSealer {
 public:
  // The key must be 32 bytes ("invalid response encryption key").
  static base::Result<ResponseSealer> create(std::string_view responseKey);
  ~ResponseSealer();
  ResponseSealer(ResponseSealer&& other) noexcept;
  ResponseSealer& operator=(ResponseSealer&& other) noexcept;
  ResponseSealer(const ResponseSealer&) = delete;
  ResponseSealer& operator=(const ResponseSealer&) = delete;

  // Seals the n bytes at piece in place under the next nonce and additionalData, and writes the
  // 16-byte tag after them (the buffer needs that room). After a failure the n bytes are wiped.
  base::Status seal(char* piece, size_t n, std::string_view additionalData);
  // The same under a nonce of the caller's (12 bytes, "invalid payload nonce"), for known answers.
  base::Status sealWithNonce(std::string_view nonce, char* piece, size_t n, std::string_view additionalData);
  // The nonce of the last seal.
  std::string_view nonce() const { return nonce_; }

 private:
  ResponseSealer() = default;

  static constexpr size_t kNonceBatch = 64;
  evp_cipher_ctx_st* cipher_ = nullptr;  // keyed once; a fresh nonce per piece
  std::string nonce_;
  std::string nonces_;  // kNonceBatch nonces drawn at once, each wiped once taken
  size_t noncesUsed_ = kNonceBatch;
};

}  // namespace tovrel::protocol
