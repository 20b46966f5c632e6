/*
 * Checks the sealer from three sides: fixed vectors through sealWithNonce, random nonces through
 * seal with each piece opened again by cipher::open, and refused input. The buffers are made
 * kTagBytes longer than the plaintext, because the tag is written straight after it.
 */
#include "agent/internal/protocol/response_sealer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/payload_cipher.h"
#include "agent/internal/protocol/payload_crypto.h"

namespace tovrel::protocol {
namespace {

// value() throws on malformed hex, so a typing error in a vector fails the test instead of passing
// as an empty string.
std::string unhex(std::string_view hex) { return base::hexDecode(hex).value(); }

// Published AES-256-GCM test vectors (GCM test cases 13, 14 and 16).
TEST(ResponseSealerTest, KnownAnswers) {
  const struct {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* additionalData;
    const char* sealed;  // ciphertext, then the tag
  } cases[] = {
      {"empty piece", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"one block", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"with additional data", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16ae"
       "df5"
       "aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61"
       "e63"
       "93ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto sealer = ResponseSealer::create(unhex(tc.key));
    ASSERT_TRUE(sealer.has_value());
    std::string buffer = unhex(tc.plaintext);
    // The plaintext length is taken before the buffer grows; passing the grown size would encrypt
    // the tag's room as well. For the empty piece n is 0 and the buffer is just the 16 tag bytes.
    const size_t n = buffer.size();
    buffer.resize(n + kTagBytes);
    ASSERT_TRUE(
        sealer->sealWithNonce(unhex(tc.nonce), buffer.data(), n, unhex(tc.additionalData)).has_value());
    EXPECT_EQ(base::hexEncode(buffer), tc.sealed);
    // nonce() must also report a nonce the caller supplied, not only those drawn by seal.
    EXPECT_EQ(base::hexEncode(sealer->nonce()), tc.nonce);
  }
}

TEST(ResponseSealerTest, EveryPieceHasItsOwnNonceAndOpens) {
  const std::string key(kPayloadKeyBytes, 'k');
  auto sealer = ResponseSealer::create(key);
  ASSERT_TRUE(sealer.has_value());
  std::set<std::string> nonces;
  // More pieces than one batch of nonces holds.
  for (int i = 0; i < 150; ++i) {
    // Piece and additional data both change with i, so opening with another round's values would
    // not pass.
    const std::string piece = "piece " + std::to_string(i);
    const std::string ad = "ad " + std::to_string(i);
    std::string buffer = piece + std::string(kTagBytes, '\0');
    ASSERT_TRUE(sealer->seal(buffer.data(), piece.size(), ad).has_value());
    // Copied into a string because nonce() is a view that the next seal overwrites.
    nonces.insert(std::string(sealer->nonce()));
    auto opened = cipher::open(key, sealer->nonce(), buffer, ad);
    ASSERT_TRUE(opened.has_value()) << i;
    EXPECT_EQ(opened->view(), piece);
  }
  // At 64 nonces a batch, 150 pieces need three draws (64, 64 and 22 used), so the refills at
  // pieces 64 and 128 are covered. A repeated nonce would make the set smaller.
  EXPECT_EQ(nonces.size(), 150u);
}

TEST(ResponseSealerTest, Refusals) {
  // 31 and 33 sit on either side of the valid 32, and 16 is an AES-128 key length, which must not
  // be accepted as a weaker choice.
  for (size_t size : {0, 16, 31, 33}) {
    auto sealer = ResponseSealer::create(std::string(size, 'k'));
    ASSERT_FALSE(sealer.has_value());
    EXPECT_EQ(sealer.error().text(), "invalid response encryption key");
  }
  auto sealer = ResponseSealer::create(std::string(kPayloadKeyBytes, 'k'));
  ASSERT_TRUE(sealer.has_value());
  std::string buffer = "plaintext" + std::string(kTagBytes, '\0');
  // Five bytes instead of 12, refused before the cipher is touched; the 9 is the length of
  // "plaintext" without the tag's room.
  auto st = sealer->sealWithNonce("short", buffer.data(), 9, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "invalid payload nonce");
  EXPECT_EQ(buffer.substr(0, 9), std::string(9, '\0'));  // the plaintext is wiped
}

}  // namespace
}  // namespace tovrel::protocol
