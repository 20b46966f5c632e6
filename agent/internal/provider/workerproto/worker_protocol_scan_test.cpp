/*
 * Holds the cheap scan of response_chunk lines to the full decoder, and the base64 length to the
 * base64 decoder, so that the quick readings cannot drift from the slow ones unnoticed. Parts
 * starts out as a line the scan takes, and the table's cases replace a piece of it or write a
 * whole line of their own. Where the scan takes a line, fullyAccepted must agree and the fields
 * must equal the decoded message's. Further tests feed the scan the encoder's own output and break
 * base64 texts at chosen places.
 */
#include "agent/internal/provider/workerproto/worker_protocol_scan.h"

#include <gtest/gtest.h>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/message.h"

namespace tovrel::provider {
namespace {

std::string b64(size_t n) { return base::base64Encode(std::string(n, '\x5a')); }

// A chunk line as a worker writes it, its parts replaceable.
struct Parts {
  std::string version = "2";
  std::string type = R"("response_chunk")";
  std::string id = R"("req-1")";
  std::string scheme = R"("ecdh-p256-hkdf-sha256-aes-256-gcm")";
  std::string sequence = "7";
  std::string nonce = "\"" + b64(12) + "\"";
  // 100 bytes become 136 characters, the last two of them '='. The 134 before the padding fill
  // four 32-character vector steps and leave 6 for the scalar tail, so the default line runs both
  // paths where AVX2 is present.
  std::string ciphertext = "\"" + b64(100) + "\"";
  std::string ad = "\"" + b64(30) + "\"";
  std::string extraTop;    // appended to the envelope's members
  std::string extraInner;  // appended to encrypted_data's members

  std::string line() const {
    // The parts go in verbatim, so each must be a complete JSON token with its own quotes; that is
    // what lets a case put text where a number belongs. The extra parts must bring their own
    // leading comma.
    return R"({"version":)" + version + R"(,"type":)" + type + R"(,"request_id":)" + id +
           R"(,"chunk":{"encrypted_data":{"scheme":)" + scheme + R"(,"sequence":)" + sequence +
           R"(,"nonce":)" + nonce + R"(,"ciphertext":)" + ciphertext + R"(,"additional_data":)" + ad +
           extraInner + "}}" + extraTop + "}";
  }
};

// The && chain stops at a failed decode, so m is dereferenced only when it holds a message.
bool fullyAccepted(std::string_view line) {
  auto m = protocol::DecodeMessage(line);
  return m && m->Validate() && m->Type == "response_chunk";
}

TEST(ScanResponseChunkLine, TakesOnlyWhatTheDecoderAccepts) {
  auto with = [](auto change) {
    Parts p;
    change(p);
    return p.line();
  };
  struct Case {
    const char* name;
    std::string line;
    bool taken;  // by the cheap reading; false: refused, or left to the full decoder
  };
  // The size cases sit on both sides of each limit: 65552 is 64 KiB plus the 16-byte tag, and
  // 65553 is refused. The cut at 200 characters falls inside the ciphertext, so its closing quote
  // is never found. 9223372036854775808 is 2^63: before its last digit the value is
  // 922337203685477580, above (2^63 - 1 - 8) / 10 = 922337203685477579, so integer() stops there
  // instead of overflowing.
  const Case cases[] = {
      {"as a worker writes it", Parts().line(), true},
      {"white space between tokens",
       " { \"version\" : 2 ,\"type\":\"response_chunk\", \"request_id\":\"req-1\","
       "\"chunk\": {\"encrypted_data\": {\"sequence\": 7, \"scheme\":\"ecdh-p256-hkdf-sha256-aes-256-gcm\","
       "\"nonce\":\"" +
           b64(12) + "\",\"ciphertext\":\"" + b64(16) + "\",\"additional_data\":\"" + b64(1) + "\"} } }\r",
       true},
      {"request id of 128 bytes", with([](Parts& p) { p.id = "\"" + std::string(128, 'a') + "\""; }), true},
      {"largest ciphertext", with([](Parts& p) { p.ciphertext = "\"" + b64(65552) + "\""; }), true},
      {"largest additional data", with([](Parts& p) { p.ad = "\"" + b64(1024) + "\""; }), true},
      {"padding of one", with([](Parts& p) { p.ciphertext = "\"" + b64(17) + "\""; }), true},
      // Refused by the envelope check or the decoder, so never taken.
      {"version 1", with([](Parts& p) { p.version = "1"; }), false},
      {"version as text", with([](Parts& p) { p.version = R"("2")"; }), false},
      {"another type", with([](Parts& p) { p.type = R"("response_end")"; }), false},
      {"empty request id", with([](Parts& p) { p.id = R"("")"; }), false},
      {"request id of 129 bytes", with([](Parts& p) { p.id = "\"" + std::string(129, 'a') + "\""; }), false},
      {"request id as a number", with([](Parts& p) { p.id = "5"; }), false},
      {"wrong scheme", with([](Parts& p) { p.scheme = R"("aes")"; }), false},
      {"nonce of 11 bytes", with([](Parts& p) { p.nonce = "\"" + b64(11) + "\""; }), false},
      {"ciphertext of 15 bytes", with([](Parts& p) { p.ciphertext = "\"" + b64(15) + "\""; }), false},
      {"ciphertext of 65553 bytes", with([](Parts& p) { p.ciphertext = "\"" + b64(65553) + "\""; }), false},
      {"no additional data", with([](Parts& p) { p.ad = R"("")"; }), false},
      {"additional data of 1025 bytes", with([](Parts& p) { p.ad = "\"" + b64(1025) + "\""; }), false},
      {"foreign base64 character", with([](Parts& p) { p.ciphertext[40] = '-'; }), false},
      {"base64 without padding", with([](Parts& p) { p.ciphertext = "\"" + b64(17).substr(0, 23) + "\""; }),
       false},
      {"padding inside", with([](Parts& p) { p.ciphertext[5] = '='; }), false},
      {"negative sequence", with([](Parts& p) { p.sequence = "-1"; }), false},
      {"sequence as text", with([](Parts& p) { p.sequence = R"("7")"; }), false},
      {"chunk of another record's type", with([](Parts& p) { p.extraTop = R"(,"hello":5)"; }), false},
      {"data after the object", Parts().line() + "x", false},
      {"two objects", Parts().line() + Parts().line(), false},
      {"cut short", Parts().line().substr(0, 200), false},
      {"control character in the id", with([](Parts& p) { p.id = "\"a\tb\""; }), false},
      // Valid, but of a form only the full decoder judges: left to it.
      {"escaped request id", with([](Parts& p) { p.id = R"("req\u002d1")"; }), false},
      {"non-ASCII request id", with([](Parts& p) { p.id = "\"r\xc3\xa9q\""; }), false},
      {"another payload beside it", with([](Parts& p) { p.extraTop = R"(,"end":{})"; }), false},
      {"unknown member", with([](Parts& p) { p.extraInner = R"(,"note":"x")"; }), false},
      {"repeated member", with([](Parts& p) { p.extraInner = R"(,"sequence":8)"; }), false},
      {"sequence as a float", with([](Parts& p) { p.sequence = "7.0"; }), false},
      {"sequence above the signed range", with([](Parts& p) { p.sequence = "9223372036854775808"; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scanned = scanResponseChunkLine(c.line);
    EXPECT_EQ(scanned.has_value(), c.taken);
    // Lines the scan leaves alone are not put to the decoder, since some of them are valid and
    // others are not; `taken` alone judges them.
    if (!scanned) continue;
    // What the cheap reading takes, the decoder reads the same way.
    ASSERT_TRUE(fullyAccepted(c.line));
    // The ASSERT before this leaves the test on a refused line, so value() and the chunk's
    // dereference are reached only for an accepted message.
    auto m = protocol::DecodeMessage(c.line).value();
    const auto& d = *m.Chunk->EncryptedData;
    EXPECT_EQ(scanned->requestID, m.RequestID);
    EXPECT_EQ(scanned->sequence, d.Sequence);
    EXPECT_EQ(base::base64Decode(scanned->nonce), d.Nonce);
    EXPECT_EQ(base::base64Decode(scanned->ciphertext), d.Ciphertext);
    EXPECT_EQ(base::base64Decode(scanned->additionalData), d.AdditionalData);
  }
}

// Guards the match between encoder and scan: if Encode began to write a form the scan gives up on,
// callers would still get answers from the full decoder, and only the saved work would be lost,
// without an error.
TEST(ScanResponseChunkLine, TakesTheEncoderOutput) {
  protocol::Message m;
  m.Type = "response_chunk";
  m.RequestID = "req-9";
  protocol::EncryptedResponseChunk d;
  d.Scheme = "ecdh-p256-hkdf-sha256-aes-256-gcm";
  d.Sequence = 12345;
  d.Nonce = std::string(12, 'n');
  d.Ciphertext = std::string(32 * 1024 + 16, 'c');
  d.AdditionalData = "req-9 ad";
  m.Chunk = protocol::ResponseChunk{d};
  const std::string line = m.Encode();  // the scan's fields are views into the line
  auto scanned = scanResponseChunkLine(line);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->requestID, "req-9");
  EXPECT_EQ(scanned->sequence, 12345u);
}

TEST(Base64DecodedLength, MatchesTheDecoder) {
  // Every length and every foreign byte at the edges of the vector steps.
  for (size_t n = 0; n < 80; ++n) {
    std::string text = b64(n);
    ASSERT_EQ(base64DecodedLength(text), n);
    // The first, the middle and the third character from the end, which is the second of the last
    // group of four and so never padding. The guard skips the empty text of n = 0.
    for (size_t at : {size_t{0}, text.size() / 2, text.size() > 3 ? text.size() - 3 : 0}) {
      if (at >= text.size()) continue;
      // '-' and '_' belong to the URL-safe alphabet, not the standard one. The bytes 0x80 and 0xff
      // are negative as signed chars, which the vector compares must keep out of every range.
      for (char bad : {'-', '_', '\x80', '\xff', ' ', '='}) {
        std::string broken = text;
        broken[at] = bad;
        auto decoded = base::base64Decode(broken);
        auto length = base64DecodedLength(broken);
        EXPECT_EQ(length.has_value(), decoded.has_value()) << n << " " << at << " " << int(bad);
        // A replaced character can still leave an accepted text: for n = 2, '=' at index 2 of 4
        // makes the padding two long, and the length becomes 4 / 4 * 3 - 2 = 1.
        if (decoded && length) {
          EXPECT_EQ(*length, decoded->size());
        }
      }
    }
  }
}

}  // namespace
}  // namespace tovrel::provider
