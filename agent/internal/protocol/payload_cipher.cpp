/*
 * Turns a P-256 key agreement into AES-GCM encryption of payloads, on top of OpenSSL's EVP
 * interface. A peer's public key is parsed and validated first, then combined with a private key
 * into a shared secret, from which HKDF derives one key for requests and one for responses. Those
 * keys go to a Gcm object or to the free functions that build one per call. Sealed data is the
 * ciphertext followed by a 16-byte tag, with the nonce carried separately. Decryption hands out
 * plaintext only after the tag has been verified.
 */
#include "agent/internal/protocol/payload_cipher.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <limits>
#include <memory>

#include "agent/internal/base/crypto.h"

namespace tovrel::protocol::cipher {

namespace {

// One format byte, then the 32-byte x and y coordinates: 1 + 32 + 32 = 65.
constexpr size_t kPointBytes = 65;
// Serves both as the length of a P-256 shared secret and as that of the derived AES-256 keys.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// These deleters let unique_ptr own OpenSSL objects, so the many early returns below free them
// without cleanup code.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The reason of the oldest queued OpenSSL error (or the fallback), and an empty queue after.
base::Error opensslError(std::string_view fallback) {
  // Takes the oldest entry off the calling thread's queue; it is 0 when OpenSSL recorded nothing.
  unsigned long code = ERR_get_error();
  std::string text(fallback);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    // Some codes have no reason text; the fallback then stays in place.
    if (reason != nullptr) text = reason;
  }
  // Leftover entries would otherwise be reported as the reason of a later, unrelated failure on
  // this thread.
  ERR_clear_error();
  return base::Error(text);
}

// Only the pointer type changes and nothing is copied, so the result is valid no longer than the
// text it came from.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(char* s) { return reinterpret_cast<unsigned char*>(s); }

// Picks the AES variant from the key length in bytes. newGCM uses the null result to refuse other
// sizes, so the Gcm methods can call this again without testing it.
const EVP_CIPHER* gcmFor(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

// The EVP interface counts in int.
bool fitsInt(std::string_view a, std::string_view b) {
  // Sizes are tested before the static_casts to int in the callers, where a larger value would
  // turn into a wrong or negative length.
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int>::max());
  return a.size() <= kMax && b.size() <= kMax;
}

base::Result<CipherCtxPtr> newCipherCtx() {
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::failWrap("create payload AEAD", opensslError("out of memory"));
  return ctx;
}

// P-256's domain parameters as a key without its points, built once: a key made from them takes
// a copy of the group instead of building it again from its name.
const EVP_PKEY* p256Parameters() {
  // Initialisation of a local static is thread-safe and runs once. A failure is kept as well:
  // later calls return null again without another attempt.
  static const PkeyPtr parameters = [] {
    // A writable array, because the parameter takes a char pointer. It must live until
    // EVP_PKEY_fromdata has read it; the size 0 tells OpenSSL to measure the string.
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_end()};
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params) <= 0) {
      ERR_clear_error();
    }
    // On failure raw is still null, so the static holds an empty pointer.
    return PkeyPtr(raw);
  }();
  return parameters.get();
}

}  // namespace

// Returns a key that the caller owns and must release with EVP_PKEY_free. The length is tested
// before the first byte is read, so empty input is refused without touching point[0].
base::Result<evp_pkey_st*> parseUncompressedPoint(std::string_view point) {
  // Only the uncompressed form is accepted, whatever else the library could decode.
  if (point.size() != kPointBytes || static_cast<unsigned char>(point[0]) != 0x04) {
    return base::fail("invalid P-256 public key");
  }
  const EVP_PKEY* parameters = p256Parameters();
  if (parameters == nullptr) return base::fail("P-256 is unavailable");
  // Decoding the point checks that it lies on the curve.
  PkeyPtr key(EVP_PKEY_new());
  // The group has to be in the key before the point is set, since the encoded bytes don't say
  // which curve they belong to.
  if (!key || EVP_PKEY_copy_parameters(key.get(), parameters) <= 0 ||
      EVP_PKEY_set1_encoded_public_key(key.get(), bytes(point), point.size()) <= 0) {
    // The caller gets a fixed text, so OpenSSL's own entries are dropped to keep them out of later
    // errors.
    ERR_clear_error();
    return base::fail("invalid P-256 public key");
  }
  // On P-256 (cofactor 1) a point on the curve other than infinity has the group's order, so the
  // quick check is the whole validation; the full one adds a scalar multiplication that proves
  // nothing more.
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) <= 0) {
    ERR_clear_error();
    return base::fail("invalid P-256 public key");
  }
  // Up to here the unique_ptr frees the key on each failure; release hands it to the caller.
  return key.release();
}

// The inverse of parseUncompressedPoint. The length and first byte are checked too, because a key
// can be set to export its compressed form, which is 33 bytes long. In that case OpenSSL reports
// no error and the fallback text is used.
base::Result<std::string> uncompressedPoint(const evp_pkey_st* key) {
  std::string point(kPointBytes, '\0');
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, bytes(point.data()), point.size(),
                                      &len) <= 0 ||
      len != kPointBytes || static_cast<unsigned char>(point[0]) != 0x04) {
    return base::fail(opensslError("public key is not an uncompressed P-256 point"));
  }
  return point;
}

// Runs ECDH in two steps: a derive call with a null buffer asks for the length, and a second one
// writes the secret. The raw result is meant as input for deriveDirectionalKeys, not as a cipher
// key.
base::Result<SecretBytes> sharedSecret(evp_pkey_st* privateKey, evp_pkey_st* peerPublicKey) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey, nullptr));
  size_t len = 0;
  // The peer's point was validated when it was parsed (parseUncompressedPoint); checking it again
  // here would cost another scalar multiplication per request.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peerPublicKey, 0) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0 || len != kKeyBytes) {
    return base::fail(opensslError("key agreement failed"));
  }
  SecretBytes secret(std::string(len, '\0'));
  // len goes in as the buffer's capacity and comes out as the bytes written, so it is compared
  // again afterwards.
  if (EVP_PKEY_derive(ctx.get(), bytes(secret.data()), &len) <= 0 || len != kKeyBytes) {
    return base::fail(opensslError("key agreement failed"));
  }
  return secret;
}

namespace {

// Derives 32 bytes from the secret. The info text is bound into the result, so one secret gives
// unrelated keys for different info values.
base::Result<SecretBytes> hkdfSha256(std::string_view secret, std::string_view info) {
  // Fetched once: a fetch per request costs more than the derivation.
  static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  // The static keeps a failed fetch too, so HKDF then stays unavailable until the process
  // restarts.
  if (!kdf) return base::fail(opensslError("HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::fail(opensslError("HKDF unavailable"));
  char digest[] = "SHA256";
  // The parameters hold pointers, not copies, so digest, secret and info must stay alive until the
  // derive call. The const_casts only satisfy the constructors' signatures; the derivation reads
  // these buffers.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(std::string(kKeyBytes, '\0'));
  if (EVP_KDF_derive(ctx.get(), bytes(out.data()), out.size(), params) <= 0) {
    return base::fail(opensslError("HKDF failed"));
  }
  return out;
}

}  // namespace

// Calls hkdfSha256 twice on the same secret, with only the info differing. Both ends must use the
// same info for the same direction, or opening fails with an authentication error.
base::Result<DirectionalKeys> deriveDirectionalKeys(std::string_view secret) {
  DirectionalKeys keys;
  auto request = hkdfSha256(secret, kRequestInfo);
  if (!request) return base::failWrap("derive request payload key", request.error());
  keys.RequestKey = std::move(*request);
  auto response = hkdfSha256(secret, kResponseInfo);
  if (!response)
    return base::failWrap("derive response payload key", response.error());  // keys wipe themselves
  keys.ResponseKey = std::move(*response);
  return keys;
}

// Accepts keys of 16, 24 or 32 bytes; 31 bytes give "invalid key size 31". The Gcm keeps its own
// copy, so the caller's key may go away afterwards.
base::Result<Gcm> newGCM(std::string_view key) {
  if (gcmFor(key.size()) == nullptr) {
    return base::failWrap("create payload cipher",
                          base::Error("invalid key size " + std::to_string(key.size())));
  }
  Gcm gcm;
  gcm.key_ = SecretBytes(std::string(key));
  return gcm;
}

// Returns ciphertext and tag in one string: 100 bytes of plaintext give 116. The caller must never
// repeat a nonce under the same key, since that breaks both the secrecy and the authentication of
// GCM.
base::Result<std::string> Gcm::seal(std::string_view nonce, std::string_view plaintext,
                                    std::string_view additionalData) const {
  if (nonce.size() != kNonceBytes) return base::fail("invalid payload nonce");
  if (!fitsInt(plaintext, additionalData)) return base::fail("payload too large");
  CipherCtxPtr ctx = TOVREL_TRY(newCipherCtx());
  std::string out(plaintext.size() + kTagBytes, '\0');
  int len = 0;
  int total = 0;
  // The order is fixed by GCM: key and nonce, then additional data, then plaintext. A null output
  // buffer is what marks an update as additional data, which is authenticated but not encrypted or
  // returned.
  if (EVP_EncryptInit_ex2(ctx.get(), gcmFor(key_.size()), bytes(key_.view()), bytes(nonce), nullptr) <= 0 ||
      (!additionalData.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(additionalData),
                                                    static_cast<int>(additionalData.size())) <= 0) ||
      EVP_EncryptUpdate(ctx.get(), bytes(out.data()), &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) <= 0) {
    return base::fail(opensslError("seal failed"));
  }
  total = len;
  // The tag exists only after the final step, so it is fetched last and written right behind the
  // ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out.data()) + total, &len) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + plaintext.size()) <= 0) {
    return base::fail(opensslError("seal failed"));
  }
  return out;
}

// Decrypts a copy, leaving the caller's ciphertext untouched at the price of a second buffer.
// openInPlace avoids that.
base::Result<SecretBytes> Gcm::open(std::string_view nonce, std::string_view ciphertext,
                                    std::string_view additionalData) const {
  SecretBytes out(std::string{ciphertext});
  TOVREL_TRYV(openInPlace(nonce, out, additionalData));
  return out;
}

// On success data holds just the plaintext. Failures before decryption starts leave it unchanged;
// once decryption has begun, a failure empties it.
base::Status Gcm::openInPlace(std::string_view nonce, SecretBytes& data,
                              std::string_view additionalData) const {
  if (nonce.size() != kNonceBytes) return base::fail("invalid payload nonce");
  // Too short to hold a tag, and reported like a wrong tag. Exactly 16 bytes is allowed and means
  // an empty plaintext.
  if (data.size() < kTagBytes) return base::fail("message authentication failed");
  if (!fitsInt(data.view(), additionalData)) return base::fail("payload too large");
  // The tag is the last 16 bytes: 116 bytes of data split into a body of 100 and the tag.
  const size_t bodySize = data.size() - kTagBytes;
  CipherCtxPtr ctx = TOVREL_TRY(newCipherCtx());
  std::string tag(data.view().substr(bodySize));
  unsigned char* body = bytes(data.data());
  int len = 0;
  // GCM decrypts in place: the plaintext takes the ciphertext's bytes.
  if (EVP_DecryptInit_ex2(ctx.get(), gcmFor(key_.size()), bytes(key_.view()), bytes(nonce), nullptr) <= 0 ||
      (!additionalData.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(additionalData),
                                                    static_cast<int>(additionalData.size())) <= 0) ||
      EVP_DecryptUpdate(ctx.get(), body, &len, body, static_cast<int>(bodySize)) <= 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) <= 0) {
    data.clear();
    return base::fail(opensslError("open failed"));
  }
  // This step compares the tag. A wrong key, nonce, additional data or altered byte all end here
  // with the same error.
  if (EVP_DecryptFinal_ex(ctx.get(), body + len, &len) <= 0) {
    ERR_clear_error();
    data.clear();  // the unauthenticated bytes
    return base::fail("message authentication failed");
  }
  // Cuts off the tag, which still sits behind the plaintext.
  data.truncate(bodySize);
  return {};
}

// Draws a fresh random nonce for each call and returns it beside the ciphertext, because the
// receiver needs it to open the data.
base::Result<Sealed> seal(std::string_view key, std::string_view plaintext, std::string_view additionalData) {
  Gcm gcm = TOVREL_TRY(newGCM(key));
  auto nonce = base::randomBytes(kNonceBytes);
  if (!nonce) return base::failWrap("generate payload nonce", nonce.error());
  Sealed sealed;
  sealed.Ciphertext = TOVREL_TRY(gcm.seal(*nonce, plaintext, additionalData));
  // Moved only after gcm.seal has read it; the other way round, the nonce would be sealed with in
  // its moved-from state.
  sealed.Nonce = std::move(*nonce);
  return sealed;
}

base::Result<SecretBytes> open(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                               std::string_view additionalData) {
  Gcm gcm = TOVREL_TRY(newGCM(key));
  // Gcm tests this too, but only after open has copied the ciphertext; checking here refuses a bad
  // nonce before that copy.
  if (nonce.size() != kNonceBytes) return base::fail("invalid payload nonce");
  return gcm.open(nonce, ciphertext, additionalData);
}

// A key of the wrong size is refused before data is touched. After that the rules of
// Gcm::openInPlace apply, including the emptied buffer on failure.
base::Status openInPlace(std::string_view key, std::string_view nonce, SecretBytes& data,
                         std::string_view additionalData) {
  Gcm gcm = TOVREL_TRY(newGCM(key));
  return gcm.openInPlace(nonce, data, additionalData);
}

}  // namespace tovrel::protocol::cipher
