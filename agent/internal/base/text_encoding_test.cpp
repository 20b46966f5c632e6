/*
 * Holds the encoders and decoders of text.h to fixed pairs of raw bytes and texts, then to one
 * another on long input. The second test puts each byte value at chosen places of a valid text and
 * expects base64Decode and base64DecodedLength to give the same verdict.
 */
#include <gtest/gtest.h>

#include <cctype>

#include "agent/internal/base/text.h"

namespace tovrel::base {
namespace {

TEST(TextTest, HexAndBase64AndBase32) {
  struct Case {
    std::string raw, b64, b32;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "MY"},
      {"fo", "Zm8=", "MZXQ"},
      {"foo", "Zm9v", "MZXW6"},
      {"foob", "Zm9vYg==", "MZXW6YQ"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8=", "AD774PR7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b64);
    EXPECT_EQ(base64Encode(c.raw), c.b64);
    EXPECT_EQ(base64Decode(c.b64), c.raw);
    EXPECT_EQ(base64DecodedLength(c.b64), c.raw.size());
    EXPECT_EQ(base32EncodeNoPad(c.raw), c.b32);
  }
  // Refused for length, misplaced padding or a foreign character. "Zg==Zg==" has a valid length,
  // but its first group carries padding, which only the last may do.
  for (const char* bad :
       {"Zg", "Zg=", "Zm9v\n", "Zm9v YmFy", "Zg=a", "Z===", "=Zg=", "Zm-_", "Zg==Zg==", "Zm9v\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(base64Decode(bad));
    EXPECT_FALSE(base64DecodedLength(bad));
  }
  EXPECT_EQ(hexEncode(std::string("\x00\xff"
                                  "A",
                                  3)),
            "00ff41");
  EXPECT_EQ(hexDecode("00FFa1"), std::string("\x00\xff\xa1", 3));
  EXPECT_FALSE(hexDecode("0"));
  EXPECT_FALSE(hexDecode("zz"));
}

// Long texts are decoded many characters at a time where the processor allows: every byte value,
// at every position of such a block, must be taken or refused exactly as one at a time.
TEST(TextTest, Base64DecodeOfLongTextsMatchesTheEncoderAndRefusesEveryForeignByte) {
  std::string raw;
  for (int i = 0; i < 3 * 1000; ++i) raw.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  // 24 bytes make 32 characters, one block, so the sizes around 24 and 48 end before, at and just
  // past a block's end.
  for (size_t n : {0u, 1u, 2u, 23u, 24u, 25u, 47u, 48u, 49u, 96u, 700u, 3000u}) {
    const std::string part = raw.substr(0, n);
    EXPECT_EQ(base64Decode(base64Encode(part)), part) << n;
  }
  const std::string text = base64Encode(raw.substr(0, 96));  // 128 characters: four blocks
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool alphabet = std::isalnum(static_cast<unsigned char>(b)) != 0 || c == '+' || c == '/';
    for (size_t at : {0u, 5u, 31u, 32u, 63u, 100u}) {
      std::string t = text;
      t[at] = c;
      const auto decoded = base64Decode(t);
      EXPECT_EQ(decoded.has_value(), alphabet) << b << " at " << at;
      EXPECT_EQ(base64DecodedLength(t).has_value(), alphabet) << b << " at " << at;
      // Another alphabet character decodes too, but to other bytes, so the content is compared
      // only where the swap changed nothing.
      if (decoded && c == text[at]) {
        EXPECT_EQ(*decoded, raw.substr(0, 96));
      }
    }
  }
}

}  // namespace
}  // namespace tovrel::base
