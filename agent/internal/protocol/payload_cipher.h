// The building blocks beneath payload encryption: ECDH on P-256, the directional HKDF-SHA256
// keys and AES-GCM sealing and opening. Used by payload_crypto.cpp and its tests; callers
// elsewhere use payload_crypto.h. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/protocol/secret_bytes.h"

struct evp_pkey_st;

namespace tovrel::protocol::cipher {

// HKDF info labels of the two directions.
inline constexpr std::string_view kRequestInfo = "tovrel/provider-payload/v2/request";
inline constexpr std::string_view kResponseInfo = "tovrel/provider-payload/v2/response";

// A P-256 public key from its 65-byte uncompressed point; any other form or a point off the
// curve is refused. The caller frees the key (EVP_PKEY_free).
base::Result<evp_pkey_st*> parseUncompressedPoint(std::string_view point);

// The 65-byte uncompressed point of a P-256 key.
base::Result<std::string> uncompressedPoint(const evp_pkey_st* key);

// The ECDH shared secret: the 32-byte X coordinate of the shared point. The peer's key must come
// from parseUncompressedPoint, which validated it: it is not checked again.
base::Result<SecretBytes> sharedSecret(evp_pkey_st* privateKey, evp_pkey_st* peerPublicKey);

struct DirectionalKeys {
  SecretBytes RequestKey;
  SecretBytes ResponseKey;
};
// HKDF-SHA256 without salt, 32 bytes per direction.
base::Result<DirectionalKeys> deriveDirectionalKeys(std::string_view sharedSecret);

// An AES-GCM instance (16-, 24- or 32-byte key; standard 12-byte nonce, 16-byte tag). Built
// fresh for every seal and open; holds a wiped copy of the key.
class Gcm {
 public:
  base::Result<std::string> seal(std::string_view nonce, std::string_view plaintext,
                                 std::string_view additionalData) const;
  // Authentication failure: "message authentication failed".
  base::Result<SecretBytes> open(std::string_view nonce, std::string_view ciphertext,
                                 std::string_view additionalData) const;
  // The same where the bytes lie: data holds the ciphertext and its tag, and after a success the
  // plaintext alone (after a failure, whatever it holds is wiped with it).
  base::Status openInPlace(std::string_view nonce, SecretBytes& data, std::string_view additionalData) const;

 private:
  friend base::Result<Gcm> newGCM(std::string_view key);
  SecretBytes key_;
};
// "create payload cipher: invalid key size %d" for other key sizes.
base::Result<Gcm> newGCM(std::string_view key);

struct Sealed {
  std::string Nonce;
  std::string Ciphertext;
};
// A fresh random nonce ("generate payload nonce: ..."), then the sealed ciphertext.
base::Result<Sealed> seal(std::string_view key, std::string_view plaintext, std::string_view additionalData);
// The nonce must be 12 bytes ("invalid payload nonce").
base::Result<SecretBytes> open(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                               std::string_view additionalData);
// The same in place (Gcm::openInPlace).
base::Status openInPlace(std::string_view key, std::string_view nonce, SecretBytes& data,
                         std::string_view additionalData);

}  // namespace tovrel::protocol::cipher
