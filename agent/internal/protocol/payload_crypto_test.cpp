/*
 * Checks the payload encryption in two ways: against fixed vectors computed elsewhere, and by
 * round trips with random keys. The vectors are file-level constants; katRequest, katPayload and
 * workerKey build fresh objects from them, so a test may alter or consume what it gets. The
 * remaining tests change one input at a time and compare the exact error text, which shows at
 * which step a bad input is refused. Round trips alone would miss a change made alike on both
 * sides; the vectors catch it.
 */
#include "agent/internal/protocol/payload_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/payload_cipher.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::protocol {
namespace {

using namespace std::string_literals;

// ASSERT macros need a function returning void, so bad hex is recorded with EXPECT and yields an
// empty string.
std::string hex(std::string_view h) {
  auto bytes = base::hexDecode(h);
  EXPECT_TRUE(bytes.has_value()) << h;
  return bytes.value_or("");
}

// Known answers, computed once outside this code: the P-256 keys and shared X coordinate are the
// ECDH test vector of RFC 5903 section 8.1 (checked with `openssl pkeyutl -derive`); the two keys
// come from `openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:<secret>
// -kdfopt info:tovrel/provider-payload/v2/<direction> HKDF`; the ciphertexts from an independent
// AES-GCM implementation.
const std::string kWorkerScalar = hex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
// The first literal holds the 0x04 marker and X, the second Y: 1 + 32 + 32 = 65 bytes.
const std::string kWorkerPoint =
    hex("04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
        "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3");
const std::string kEphemeralPoint =
    hex("04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
        "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
// Lets the derivation be checked on its own, apart from the ECDH step that should produce this
// value.
const std::string kSharedSecret = hex("d683aa5c5e0206d4840bc4518a2b15ae456b0590391c4265bf54db0984513246");
const std::string kRequestKey = hex("2ab111ed5edeec483572d800c8f666024c6c5832e44b5e4baa87929b399727ed");
const std::string kResponseKey = hex("490713a2bf7898f7d69ccba2ac10883407e9ca88322bd1505d36d97521f3dc6f");

const std::string kBody = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
const std::string kRequestNonce = hex("000102030405060708090a0b");
// Fields are separated by NUL bytes, and the two NULs in a row enclose an empty field. The s
// suffix keeps the whole length; a plain literal would end at the first NUL. The literal is split
// before the 5 because \05 would be read as a single octal escape.
const std::string kRequestAD =
    "r1\0m1\0"s
    "5\0shielded\0native_managed\0\0false"s;
// 58 bytes of body and the 16-byte tag make 74.
const std::string kRequestCiphertext =
    hex("f14e1f9feea1a85ac02d3ba2b259a1432f54d424b82c763970c18ee62610fd3710d266b5b25e10237c0e78568b0d"
        "e85d417346a009a21cec472b5f40427ab06a25e44a21a6d7f7affcef");

const std::string kPiece = "data: hello\n\n";
const std::string kChunkNonce = hex("0f0e0d0c0b0a090807060504");
// The final 0 is the chunk's position, split off for the same octal reason as the 5 above. The
// deadline is not part of this layout.
const std::string kChunkAD =
    "r1\0m1\0shielded\0native_managed\0"s
    "0"s;
// 13 bytes of piece and the 16-byte tag make 29.
const std::string kChunkCiphertext = hex("62579c39eef81fbede80df04bb89ed4a8f8947eb731af611622c21c512");

// These values must agree with the fields spelled out in kRequestAD and kChunkAD; changing one
// here means sealing new vectors.
RunRequest katRequest() {
  RunRequest r;
  r.ModelID = "m1";
  r.DeadlineUnixMS = 5;
  r.SecurityLevel = std::string(kSecurityShielded);
  r.ExecutionVariant = std::string(kVariantNativeManaged);
  return r;
}

// Aggregate initialisation, so the values must stay in the order in which EncryptedPayload
// declares its fields.
EncryptedPayload katPayload() {
  return EncryptedPayload{std::string(kPayloadScheme), kEphemeralPoint, kRequestNonce, kRequestCiphertext,
                          kRequestAD};
}

// The key type is move-only, so each caller gets its own, decoded anew from the scalar.
PayloadPrivateKey workerKey() {
  auto key = PayloadPrivateKey::fromScalar(kWorkerScalar);
  EXPECT_TRUE(key.has_value()) << key.error().text();
  return std::move(*key);
}

TEST(PayloadKnownAnswers, KeyAgreementAndDerivation) {
  PayloadPrivateKey key = workerKey();
  // fromScalar is given no public key, so this also checks the point computed from the scalar.
  EXPECT_EQ(key.PublicKey(), kWorkerPoint);

  auto peer = cipher::parseUncompressedPoint(kEphemeralPoint);
  ASSERT_TRUE(peer.has_value()) << peer.error().text();
  auto secret = cipher::sharedSecret(key.get(), *peer);
  // Freed before the assertion, which would leave the test and leak the key if it failed.
  EVP_PKEY_free(*peer);
  ASSERT_TRUE(secret.has_value()) << secret.error().text();
  EXPECT_EQ(secret->view(), kSharedSecret);

  // Starts from the constant, not from the secret just computed, so a failure here points at the
  // derivation alone.
  auto keys = cipher::deriveDirectionalKeys(kSharedSecret);
  ASSERT_TRUE(keys.has_value()) << keys.error().text();
  EXPECT_EQ(keys->RequestKey.view(), kRequestKey);
  EXPECT_EQ(keys->ResponseKey.view(), kResponseKey);
}

// Ties the layout functions to the bytes the ciphertexts were sealed with. Both sides build these
// strings, so a changed layout could still pass a round trip while no longer matching the vectors.
TEST(PayloadKnownAnswers, AdditionalDataLayoutsMatchTheSealedVectors) {
  EXPECT_EQ(RequestAdditionalData("r1", katRequest()), kRequestAD);
  EXPECT_EQ(ResponseAdditionalData("r1", katRequest(), 0), kChunkAD);
}

TEST(PayloadKnownAnswers, DecryptRequestOpensTheGatewaysBody) {
  EncryptedPayload payload = katPayload();
  // The pointer overload must leave the payload whole, since the same object is opened again
  // below.
  auto opened = DecryptRequest(workerKey(), &payload);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->Body.view(), kBody);
  EXPECT_EQ(opened->ResponseKey.view(), kResponseKey);

  // In place: the body is opened in the ciphertext's own buffer, which the payload gives up.
  const char* buffer = payload.Ciphertext.data();
  auto inPlace = DecryptRequest(workerKey(), std::move(payload));
  ASSERT_TRUE(inPlace.has_value()) << inPlace.error().text();
  EXPECT_EQ(inPlace->Body.view(), kBody);
  // Equal addresses show that nothing was copied. This works because 74 bytes are too long for the
  // usual inline storage of a string, so the move hands over the heap buffer.
  EXPECT_EQ(inPlace->Body.data(), buffer);
  EXPECT_EQ(inPlace->ResponseKey.view(), kResponseKey);
}

TEST(PayloadKnownAnswers, ResponseChunkOpensWithTheResponseKey) {
  // Goes to the cipher directly, so the fixed chunk is checked without EncryptResponse or the
  // comparison in OpenResponseChunk.
  auto piece = cipher::open(kResponseKey, kChunkNonce, kChunkCiphertext, kChunkAD);
  ASSERT_TRUE(piece.has_value()) << piece.error().text();
  EXPECT_EQ(piece->view(), kPiece);

  // And what EncryptResponse seals opens the same way.
  auto chunk = EncryptResponse(kResponseKey, 7, kPiece, kChunkAD);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
  EXPECT_EQ(chunk->Scheme, kPayloadScheme);
  // The sequence is 7 while kChunkAD was built for position 0: EncryptResponse stores the number
  // and does not compare the two.
  EXPECT_EQ(chunk->Sequence, 7u);
  EXPECT_EQ(chunk->AdditionalData, kChunkAD);
  ASSERT_EQ(chunk->Nonce.size(), 12u);
  EXPECT_EQ(chunk->Ciphertext.size(), kPiece.size() + 16);
  auto reopened = cipher::open(kResponseKey, chunk->Nonce, chunk->Ciphertext, kChunkAD);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().text();
  EXPECT_EQ(reopened->view(), kPiece);
}

// Damage that leaves the payload well formed surfaces only at the tag check. The worker's own
// point as ephemeral key is such a case: it lies on the curve, but leads to another secret and so
// to a wrong key. A wrong scheme, point encoding or nonce length is refused earlier, with its own
// text. Fifteen bytes of ciphertext can't hold a tag, and this too is reported as an
// authentication failure.
TEST(DecryptRequest, TamperingFailsToOpen) {
  const std::string authFailure = "decrypt provider payload: message authentication failed";
  struct Case {
    std::string name;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    void (*change)(EncryptedPayload&);
    std::string error;
  } cases[] = {
      {"ciphertext byte", [](EncryptedPayload& p) { p.Ciphertext[3] ^= 1; }, authFailure},
      {"tag byte", [](EncryptedPayload& p) { p.Ciphertext.back() ^= 0x80; }, authFailure},
      {"nonce byte", [](EncryptedPayload& p) { p.Nonce[0] ^= 1; }, authFailure},
      {"additional data byte", [](EncryptedPayload& p) { p.AdditionalData[0] = 'R'; }, authFailure},
      {"additional data cut", [](EncryptedPayload& p) { p.AdditionalData.pop_back(); }, authFailure},
      {"ciphertext shorter than a tag", [](EncryptedPayload& p) { p.Ciphertext.resize(15); }, authFailure},
      {"other ephemeral key", [](EncryptedPayload& p) { p.EphemeralPublicKey = kWorkerPoint; }, authFailure},
      {"nonce of 11 bytes", [](EncryptedPayload& p) { p.Nonce.pop_back(); },
       "decrypt provider payload: invalid payload nonce"},
      {"scheme in upper case", [](EncryptedPayload& p) { p.Scheme = base::toUpperASCII(p.Scheme); },
       "unsupported provider payload encryption scheme"},
      {"compressed ephemeral key",
       [](EncryptedPayload& p) { p.EphemeralPublicKey = "\x03" + p.EphemeralPublicKey.substr(1, 32); },
       "parse gateway ephemeral key: invalid P-256 public key"},
      {"65 bytes not starting with 0x04", [](EncryptedPayload& p) { p.EphemeralPublicKey[0] = 0x06; },
       "parse gateway ephemeral key: invalid P-256 public key"},
      {"point off the curve", [](EncryptedPayload& p) { p.EphemeralPublicKey.back() ^= 1; },
       "parse gateway ephemeral key: invalid P-256 public key"},
  };
  PayloadPrivateKey key = workerKey();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh payload for each case keeps the changes from adding up.
    EncryptedPayload payload = katPayload();
    c.change(payload);
    auto opened = DecryptRequest(key, &payload);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), c.error);
  }
}

TEST(DecryptRequest, RequiresKeyAndPayload) {
  EncryptedPayload payload = katPayload();
  // Two passes with one fault each: first a good key with a null payload, then an empty key with a
  // good payload.
  for (auto* p : {static_cast<EncryptedPayload*>(nullptr), &payload}) {
    PayloadPrivateKey empty;
    auto opened = p == nullptr ? DecryptRequest(workerKey(), p) : DecryptRequest(empty, p);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "provider payload key and encrypted payload are required");
  }
}

// The agreement succeeds with any valid private key, so a wrong recipient is noticed only when the
// tag doesn't match.
TEST(DecryptRequest, ABodyForAnotherNodeDoesNotOpen) {
  auto other = GeneratePayloadKey();
  ASSERT_TRUE(other.has_value()) << other.error().text();
  EncryptedPayload payload = katPayload();
  auto opened = DecryptRequest(*other, &payload);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "decrypt provider payload: message authentication failed");
}

TEST(EncryptResponse, KeySizeFreshNoncesAndEmptyPieces) {
  // 16 is a valid AES key size that newGCM would accept, but the response side takes 32 bytes
  // only.
  for (size_t size : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(size);
    auto chunk = EncryptResponse(std::string(size, 'k'), 0, "piece", "ad");
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().text(), "invalid response encryption key");
  }

  auto empty = EncryptResponse(kResponseKey, 0, "", kChunkAD);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  // Nothing but the tag: even an empty piece is authenticated, together with its additional data.
  EXPECT_EQ(empty->Ciphertext.size(), 16u);

  auto first = EncryptResponse(kResponseKey, 1, kPiece, kChunkAD);
  // Same key, sequence, piece and additional data as the first call, so only the nonce can make
  // the results differ. Repeating a nonce under one key would break the protection GCM gives.
  auto second = EncryptResponse(kResponseKey, 1, kPiece, kChunkAD);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->Nonce, second->Nonce);
  EXPECT_NE(first->Ciphertext, second->Ciphertext);
}

TEST(DirectionalKeys, DirectionsDoNotOpenEachOther) {
  EXPECT_NE(kRequestKey, kResponseKey);
  auto sealed = cipher::seal(kRequestKey, kPiece, kChunkAD);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  // Nonce, ciphertext and additional data are the ones just sealed, so the key is the only reason
  // left to fail. This keeps a sealed request from being accepted as a response.
  auto wrong = cipher::open(kResponseKey, sealed->Nonce, sealed->Ciphertext, kChunkAD);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "message authentication failed");
}

// Runs the whole exchange in order: the gateway seals, the worker opens and answers, the gateway
// opens the answer. Keys and nonces are random here, so the two sides are compared with each other
// and not with constants.
TEST(GatewaySide, SealedRequestAndChunksRoundTrip) {
  auto worker = GeneratePayloadKey();
  ASSERT_TRUE(worker.has_value()) << worker.error().text();
  ASSERT_EQ(worker->PublicKey().size(), 65u);
  EXPECT_EQ(worker->PublicKey()[0], '\x04');

  const RunRequest request = katRequest();
  const std::string requestAD = RequestAdditionalData("r9", request);
  auto sealed = SealRequest(worker->PublicKey(), kBody, requestAD);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  EXPECT_EQ(sealed->Payload.Scheme, kPayloadScheme);
  EXPECT_EQ(sealed->Payload.AdditionalData, requestAD);

  auto opened = DecryptRequest(*worker, &sealed->Payload);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->Body.view(), kBody);
  // The payload doesn't contain this key; each side derived it from its own private key and the
  // other's public one.
  EXPECT_EQ(opened->ResponseKey.view(), sealed->ResponseKey.view());

  // The position given here has to be the one the gateway expects when it opens the chunk.
  const std::string chunkAD = ResponseAdditionalData("r9", request, 3);
  auto chunk = EncryptResponse(opened->ResponseKey.view(), 3, kPiece, chunkAD);
  ASSERT_TRUE(chunk.has_value()) << chunk.error().text();
  auto piece = OpenResponseChunk(sealed->ResponseKey.view(), *chunk, chunkAD);
  ASSERT_TRUE(piece.has_value()) << piece.error().text();
  EXPECT_EQ(piece->view(), kPiece);

  // A chunk presented at another position is refused before any decryption.
  auto moved =
      OpenResponseChunk(sealed->ResponseKey.view(), *chunk, ResponseAdditionalData("r9", request, 4));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "response chunk additional data does not match");
  // And a chunk whose additional data was rewritten to the new position fails authentication.
  EncryptedResponseChunk relabelled = *chunk;
  relabelled.AdditionalData = ResponseAdditionalData("r9", request, 4);
  // Passing the rewritten value as the expected one gets past the comparison, so the tag, computed
  // for position 3, has to catch it.
  auto forged = OpenResponseChunk(sealed->ResponseKey.view(), relabelled, relabelled.AdditionalData);
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().text(), "decrypt provider response: message authentication failed");

  // A marker byte and X alone, 33 bytes: the compressed form, which is refused because only the
  // 65-byte form is accepted.
  auto badWorker = SealRequest("\x02" + worker->PublicKey().substr(1, 32), kBody, requestAD);
  ASSERT_FALSE(badWorker.has_value());
  EXPECT_EQ(badWorker.error().text(), "parse provider payload key: invalid P-256 public key");
}

TEST(PayloadCipher, GcmKeySizes) {
  // Zero and neighbours of the accepted sizes 16 and 32. The error names the size it was given,
  // for example "invalid key size 15".
  for (size_t size : {0u, 15u, 31u, 33u}) {
    SCOPED_TRACE(size);
    auto gcm = cipher::newGCM(std::string(size, 'k'));
    ASSERT_FALSE(gcm.has_value());
    EXPECT_EQ(gcm.error().text(), "create payload cipher: invalid key size " + std::to_string(size));
  }
}

}  // namespace
}  // namespace tovrel::protocol
