// End-to-end payload encryption "ecdh-p256-hkdf-sha256-aes-256-gcm": the worker's P-256 key
// pair, opening a sealed request and sealing response chunks (worker side), and the gateway's
// counterpart (sealing a request to a worker's public key, opening its chunks). Keys, shared
// secrets and plaintexts are wiped when done and never appear in an error text.
// Stateless functions, safe from any number of threads; a PayloadPrivateKey may be shared
// read-only between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/protocol/records.h"
#include "agent/internal/protocol/secret_bytes.h"

struct evp_pkey_st;

namespace tovrel::protocol {

// Lengths of the scheme's parts, in bytes.
inline constexpr size_t kPublicKeyBytes = 65;  // 0x04, X, Y
inline constexpr size_t kPayloadKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

// A P-256 private key; move-only. A default-constructed key is empty (valid() is false).
class PayloadPrivateKey {
 public:
  PayloadPrivateKey() = default;
  ~PayloadPrivateKey();
  PayloadPrivateKey(PayloadPrivateKey&& other) noexcept;
  PayloadPrivateKey& operator=(PayloadPrivateKey&& other) noexcept;
  PayloadPrivateKey(const PayloadPrivateKey&) = delete;
  PayloadPrivateKey& operator=(const PayloadPrivateKey&) = delete;

  bool valid() const { return key_ != nullptr; }
  // The public key as the 65-byte uncompressed point.
  const std::string& PublicKey() const { return publicKey_; }

  // A key from its 32-byte big-endian scalar (fixed keys of tests and tools).
  static base::Result<PayloadPrivateKey> fromScalar(std::string_view scalar);

  evp_pkey_st* get() const { return key_; }

 private:
  friend base::Result<PayloadPrivateKey> adoptPayloadKey(evp_pkey_st* key);
  evp_pkey_st* key_ = nullptr;
  std::string publicKey_;
};

// A new key pair from the system's random source; "generate provider payload key: ...".
base::Result<PayloadPrivateKey> GeneratePayloadKey();

// The results of opening a request: the body and the 32-byte response key, both wiped when the
// holder goes away.
struct DecryptedRequest {
  SecretBytes Body;
  SecretBytes ResponseKey;
};

// Opens a sealed request body with the node's private key. The caller has already compared the
// payload's additional data with RequestAdditionalData of the envelope. Errors:
// "provider payload key and encrypted payload are required" (empty key or null payload),
// "unsupported provider payload encryption scheme", "parse gateway ephemeral key: ...",
// "derive gateway shared secret: ...", "derive request/response payload key: ...",
// "decrypt provider payload: ...".
base::Result<DecryptedRequest> DecryptRequest(const PayloadPrivateKey& key, const EncryptedPayload* payload);
// The same, opened in place: the body takes the ciphertext's buffer (nothing is copied), and the
// payload is left without it.
base::Result<DecryptedRequest> DecryptRequest(const PayloadPrivateKey& key, EncryptedPayload&& payload);

// Seals one response piece under the response key with a fresh random nonce; the chunk carries
// the scheme, the sequence, the nonce, the ciphertext and a copy of the additional data. The
// piece is not modified (the caller wipes it). A key that is not 32 bytes:
// "invalid response encryption key".
base::Result<EncryptedResponseChunk> EncryptResponse(std::string_view responseKey, uint64_t sequence,
                                                     std::string_view piece, std::string_view additionalData);

// ---- the gateway's side ----

struct SealedRequest {
  EncryptedPayload Payload;
  SecretBytes ResponseKey;  // opens the response chunks of this request
};

// Seals a request body to a worker's public key (65-byte uncompressed point) under a fresh
// ephemeral key pair and nonce; additionalData is normally RequestAdditionalData.
base::Result<SealedRequest> SealRequest(std::string_view workerPublicKey, std::string_view body,
                                        std::string_view additionalData);

// Opens one response chunk with the request's response key. The chunk's scheme must be the
// scheme and its additional data equal expectedAdditionalData
// ("response chunk additional data does not match"); else "decrypt provider response: ...".
base::Result<SecretBytes> OpenResponseChunk(std::string_view responseKey, const EncryptedResponseChunk& chunk,
                                            std::string_view expectedAdditionalData);

}  // namespace tovrel::protocol
