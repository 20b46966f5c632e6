/*
 * Seals and opens request bodies and response pieces between a gateway and a worker, and owns the
 * private key this takes. SealRequest makes an ephemeral key pair, agrees on a secret with the
 * worker's public key and derives two keys: one seals the body, the other stays with the caller.
 * DecryptRequest reaches the same two keys from the worker's private key and the ephemeral point
 * in the payload. EncryptResponse and OpenResponseChunk then work with that response key, so a
 * request is sealed or opened before its chunks.
 */
#include "agent/internal/protocol/payload_crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "agent/internal/base/crypto.h"
#include "agent/internal/protocol/payload_cipher.h"
#include "agent/internal/protocol/response_sealer.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::protocol {

namespace {

// Raw keys from the generator and from parseUncompressedPoint go into a PkeyPtr at once, so the
// early returns below free them.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

base::Result<PkeyPtr> generateP256() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) {
    // The queue yields its oldest entry, and 0 when it is empty. A code may also have no text,
    // hence the second null test and the fixed fallback.
    unsigned long code = ERR_get_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return base::fail(reason != nullptr ? reason : "key generation failed");
  }
  return PkeyPtr(key);
}

// ECDH of our key with the peer's point, then both directional keys.
base::Result<cipher::DirectionalKeys> agree(EVP_PKEY* ours, EVP_PKEY* peer, std::string_view failurePrefix) {
  auto secret = cipher::sharedSecret(ours, peer);
  // The prefix names the side whose agreement failed. A derivation error passes on without it,
  // under its own text.
  if (!secret) return base::failWrap(failurePrefix, secret.error());
  return cipher::deriveDirectionalKeys(secret->view());  // secret wipes itself on return
}

}  // namespace

// Takes ownership of the key on every path: if the public point can't be computed, owned frees it.
base::Result<PayloadPrivateKey> adoptPayloadKey(evp_pkey_st* key) {
  PkeyPtr owned(key);
  PayloadPrivateKey out;
  out.publicKey_ = TOVREL_TRY(cipher::uncompressedPoint(owned.get()));
  // Released only after the step that can fail, so the key has one owner throughout.
  out.key_ = owned.release();
  return out;
}

// A default-constructed or moved-from key holds null, which EVP_PKEY_free accepts.
PayloadPrivateKey::~PayloadPrivateKey() { EVP_PKEY_free(key_); }

// Nulling the source keeps two destructors from freeing one key, and makes its valid() false.
PayloadPrivateKey::PayloadPrivateKey(PayloadPrivateKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), publicKey_(std::move(other.publicKey_)) {}

PayloadPrivateKey& PayloadPrivateKey::operator=(PayloadPrivateKey&& other) noexcept {
  // Without this test a self-move would free the key and then store the dangling pointer back.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    publicKey_ = std::move(other.publicKey_);
  }
  return *this;
}

base::Result<PayloadPrivateKey> PayloadPrivateKey::fromScalar(std::string_view scalar) {
  // The encoding around the scalar is fixed for 32 bytes: 7 + 32 + 12 = 51 in total.
  if (scalar.size() != kPayloadKeyBytes) return base::fail("invalid P-256 private key");
  // ECPrivateKey (RFC 5915) with the named curve and no public key; the decoder computes it.
  static constexpr unsigned char kHead[] = {0x30, 0x31, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr unsigned char kCurve[] = {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                             0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  std::string encoded;
  encoded.reserve(sizeof kHead + scalar.size() + sizeof kCurve);  // one buffer: no stray copies
  encoded.append(reinterpret_cast<const char*>(kHead), sizeof kHead);
  encoded.append(scalar);
  encoded.append(reinterpret_cast<const char*>(kCurve), sizeof kCurve);
  SecretBytes der(std::move(encoded));
  // The decoder advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (key == nullptr) {
    // Stale entries would otherwise be reported by the next ERR_get_error on this thread, as in
    // generateP256.
    ERR_clear_error();
    return base::fail("invalid P-256 private key");
  }
  return adoptPayloadKey(key);
}

base::Result<PayloadPrivateKey> GeneratePayloadKey() {
  auto key = generateP256();
  if (!key) return base::failWrap("generate provider payload key", key.error());
  // The release hands the key over for good: adoptPayloadKey frees it even when it fails.
  auto adopted = adoptPayloadKey(key->release());
  if (!adopted) return base::failWrap("generate provider payload key", adopted.error());
  return adopted;
}

base::Result<DecryptedRequest> DecryptRequest(const PayloadPrivateKey& key, const EncryptedPayload* payload) {
  if (!key.valid() || payload == nullptr) {
    return base::fail("provider payload key and encrypted payload are required");
  }
  // Opening consumes the ciphertext, so a copy is opened and the caller's payload stays whole. The
  // checks above come first because a null payload can't be copied.
  EncryptedPayload copy = *payload;
  return DecryptRequest(key, std::move(copy));
}

base::Result<DecryptedRequest> DecryptRequest(const PayloadPrivateKey& key, EncryptedPayload&& payload) {
  if (!key.valid()) return base::fail("provider payload key and encrypted payload are required");
  if (payload.Scheme != kPayloadScheme) return base::fail("unsupported provider payload encryption scheme");
  // This parse is what proves the point is on the curve; the agreement below relies on it.
  auto ephemeral = cipher::parseUncompressedPoint(payload.EphemeralPublicKey);
  if (!ephemeral) return base::failWrap("parse gateway ephemeral key", ephemeral.error());
  PkeyPtr peer(*ephemeral);
  cipher::DirectionalKeys keys = TOVREL_TRY(agree(key.get(), peer.get(), "derive gateway shared secret"));
  DecryptedRequest out;
  // From here the payload has lost its ciphertext, even if opening fails. The refusals above leave
  // it in place.
  out.Body = SecretBytes(std::move(payload.Ciphertext));
  auto opened = cipher::openInPlace(keys.RequestKey.view(), payload.Nonce, out.Body, payload.AdditionalData);
  if (!opened) return base::failWrap("decrypt provider payload", opened.error());  // all wipe themselves
  out.ResponseKey = std::move(keys.ResponseKey);
  return out;
}

// The sequence is only copied into the chunk. It is authenticated only as far as the caller has
// put it into additionalData.
base::Result<EncryptedResponseChunk> EncryptResponse(std::string_view responseKey, uint64_t sequence,
                                                     std::string_view piece,
                                                     std::string_view additionalData) {
  ResponseSealer sealer = TOVREL_TRY(ResponseSealer::create(responseKey));
  // Room for the tag behind the piece, as sealing happens in this buffer: 13 bytes give 29, an
  // empty piece gives 16.
  std::string sealed(piece.size() + kTagBytes, '\0');
  std::memcpy(sealed.data(), piece.data(), piece.size());
  TOVREL_TRYV(sealer.seal(sealed.data(), piece.size(), additionalData));  // wipes the copy on failure
  EncryptedResponseChunk chunk;
  chunk.Scheme = kPayloadScheme;
  chunk.Sequence = sequence;
  chunk.Nonce = sealer.nonce();
  chunk.Ciphertext = std::move(sealed);
  chunk.AdditionalData = additionalData;
  return chunk;
}

// The ephemeral private key is freed on return; the payload carries only its public point, and the
// response key stays outside the payload.
base::Result<SealedRequest> SealRequest(std::string_view workerPublicKey, std::string_view body,
                                        std::string_view additionalData) {
  auto worker = cipher::parseUncompressedPoint(workerPublicKey);
  if (!worker) return base::failWrap("parse provider payload key", worker.error());
  PkeyPtr peer(*worker);
  auto ephemeral = generateP256();
  if (!ephemeral) return base::failWrap("generate gateway ephemeral key", ephemeral.error());
  std::string ephemeralPoint = TOVREL_TRY(cipher::uncompressedPoint(ephemeral->get()));
  cipher::DirectionalKeys keys =
      TOVREL_TRY(agree(ephemeral->get(), peer.get(), "derive provider shared secret"));
  cipher::Sealed sealed = TOVREL_TRY(cipher::seal(keys.RequestKey.view(), body, additionalData));
  SealedRequest out;
  out.Payload.Scheme = kPayloadScheme;
  out.Payload.EphemeralPublicKey = std::move(ephemeralPoint);
  out.Payload.Nonce = std::move(sealed.Nonce);
  out.Payload.Ciphertext = std::move(sealed.Ciphertext);
  out.Payload.AdditionalData = additionalData;
  out.ResponseKey = std::move(keys.ResponseKey);
  return out;
}

base::Result<SecretBytes> OpenResponseChunk(std::string_view responseKey, const EncryptedResponseChunk& chunk,
                                            std::string_view expectedAdditionalData) {
  if (chunk.Scheme != kPayloadScheme) return base::fail("unsupported provider payload encryption scheme");
  // Comparing with what the caller expects rejects a genuine chunk from another position or
  // request, which would pass the tag check with its own additional data.
  if (chunk.AdditionalData != expectedAdditionalData) {
    return base::fail("response chunk additional data does not match");
  }
  auto piece = cipher::open(responseKey, chunk.Nonce, chunk.Ciphertext, chunk.AdditionalData);
  if (!piece) return base::failWrap("decrypt provider response", piece.error());
  return piece;
}

}  // namespace tovrel::protocol
