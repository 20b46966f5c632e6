/*
 * Compares the session's reading of a gateway text with the full decoder's, case by case, and
 * checks that flattening lines leaves the decoded message unchanged. Most cases bend one encoded
 * run_request by text replacement, which allows duplicates, escapes and broken JSON. A helper
 * decodes the text both ways and requires the same error text and close details, or the same
 * record apart from the ciphertext. The full decoder thus supplies the expected value, and a case
 * states none of its own.
 */
#include "agent/internal/provider/gateway/gateway_text.h"

#include <gtest/gtest.h>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/test_messages.h"

namespace tovrel::provider {
namespace {

using protocol::Message;

// A run_request's text with a ciphertext of the given size.
std::string runRequestText(size_t ciphertextBytes) {
  Message m = protocol::testdata::validMessage(protocol::msgtype::kRunRequest);
  // The field holds raw bytes and Encode writes them as base64, so the size given here is the
  // decoded size, not the length in the text: 15 bytes become 20 characters.
  m.Request->EncryptedPayload->Ciphertext = std::string(ciphertextBytes, 'c');
  return m.Encode();
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  // Only the first occurrence changes. A missing one fails the test yet returns the text as it
  // came, so a case that no longer bends anything does not pass unnoticed.
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string validation(const Message& m) {
  auto valid = m.Validate();
  return valid ? "valid" : valid.error().text();
}

// What the session's reading gives against the full decoder: the same errors, the same record
// but for the ciphertext, and the same verdict of the envelope check.
void expectReadAlike(const std::string& name, const std::string& text, bool bodyKept) {
  SCOPED_TRACE(name);
  auto full = protocol::DecodeGatewayMessage(text);
  auto read = decodeGatewayText(text);
  // When this fails, exactly one side holds an error, and the message picks that one.
  ASSERT_EQ(full.has_value(), read.has_value()) << (full ? read.error().text() : full.error().text());
  if (!full) {
    EXPECT_EQ(read.error().text(), full.error().text());
    const auto* fullWhy = full.error().find<protocol::MessageReadFailure>();
    const auto* readWhy = read.error().find<protocol::MessageReadFailure>();
    ASSERT_NE(readWhy, nullptr);
    EXPECT_EQ(readWhy->closeCode, fullWhy->closeCode);
    EXPECT_EQ(readWhy->closeReason, fullWhy->closeReason);
    return;
  }
  EXPECT_EQ(validation(*read), validation(*full));
  auto withoutBody = [](Message m) {
    if (m.Request && m.Request->EncryptedPayload) m.Request->EncryptedPayload->Ciphertext.clear();
    return m;
  };
  EXPECT_EQ(withoutBody(*read), withoutBody(*full));
  if (read->Request && read->Request->EncryptedPayload && !bodyKept) {
    EXPECT_LE(read->Request->EncryptedPayload->Ciphertext.size(), 16U);
  }
}

TEST(GatewayText, ReadsAsTheDecoderDoesWithoutTheSealedBody) {
  const std::string big = runRequestText(100'000);
  const std::string bigCiphertext = base::base64Encode(std::string(100'000, 'c'));
  // One byte under the 16 that are allowed, to put a refused body beside an allowed one in the
  // repeated cases.
  const std::string small = base::base64Encode(std::string(15, 'c'));
  const std::string tooLarge = runRequestText(protocol::kMaxRequestCiphertextBytes + 1);
  const std::string field = "\"ciphertext\":\"" + bigCiphertext + "\"";
  struct Case {
    std::string name;
    std::string text;
    bool bodyKept = false;  // a form the reading leaves to the decoder
  };
  const std::vector<Case> cases = {
      {"valid", big},
      {"smallest allowed", runRequestText(protocol::kMinRequestCiphertextBytes)},
      {"too small", runRequestText(protocol::kMinRequestCiphertextBytes - 1)},
      {"too large", tooLarge},
      {"empty", runRequestText(0)},
      {"not base64", replaced(big, bigCiphertext, bigCiphertext.substr(1))},
      {"padding out of place", replaced(big, bigCiphertext, "A=AA" + bigCiphertext)},
      {"escape in the value", replaced(big, bigCiphertext, "\\u0041AAA" + bigCiphertext), true},
      {"escape in the key", replaced(big, "\"ciphertext\"", "\"cipher\\u0074ext\""), true},
      {"a number", replaced(big, "\"" + bigCiphertext + "\"", "5")},
      {"repeated, the last too small", replaced(big, field, field + ",\"ciphertext\":\"" + small + "\"")},
      {"repeated, the last allowed", replaced(big, field, "\"ciphertext\":\"" + small + "\"," + field)},
      {"payload repeated as null",
       replaced(big, ",\"deadline_unix_ms\"", ",\"encrypted_payload\":null,\"deadline_unix_ms\"")},
      {"request repeated", replaced(big, "}}", "},\"request\":{\"model_id\":\"m\"}}")},
      {"elsewhere in the message",
       replaced(big, "{\"version\"", "{\"ciphertext\":\"" + bigCiphertext + "\",\"version\"")},
      {"in the request",
       replaced(big, "{\"model_id\"", "{\"ciphertext\":\"" + bigCiphertext + "\",\"model_id\"")},
      {"payload in a list", replaced(replaced(big, "\"encrypted_payload\":{", "\"encrypted_payload\":[{"),
                                     ",\"deadline_unix_ms\"", "],\"deadline_unix_ms\"")},
      {"unknown keys and white space",
       replaced(replaced(big, "{\"version\"", "{\n \"extra\": {\"ciphertext\": \"AAAA\"},\r\n \"version\""),
                field, "\"ciphertext\" :\n\t\"" + bigCiphertext + "\" ")},
      {"cut after the body", big.substr(0, big.find(bigCiphertext) + bigCiphertext.size() + 1)},
      {"cut inside the body", big.substr(0, big.find(bigCiphertext) + 100)},
      {"garbage after the body", replaced(big, bigCiphertext + "\"", bigCiphertext + "\"x")},
      {"garbage at the end", big + "}"},
      {"two values", big + " {}"},
      {"other type", protocol::testdata::validMessage(protocol::msgtype::kCancelRequest).Encode()},
      {"not JSON", "run_request"},
      {"over the limit",
       replaced(big, "{\"version\"",
                "{\"pad\":\"" + std::string(protocol::kMaxGatewayMessageBytes, 'A') + "\",\"version\"")},
  };
  for (const auto& c : cases) expectReadAlike(c.name, c.text, c.bodyKept);
}

TEST(GatewayText, FlattenedTextDecodesAsTheTextDid) {
  std::string text =
      replaced(runRequestText(1000), "{\"version\":2,", "{\n\"version\"\n:\n2,\r\n\"x\":[1,\n2],");
  auto before = protocol::DecodeMessage(text);
  ASSERT_TRUE(before.has_value()) << before.error().text();
  // Works in place and changes line feeds only; the carriage return stays, as it is white space to
  // JSON too.
  flattenLines(text);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto after = protocol::DecodeMessage(text);
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ(*after, *before);
}

}  // namespace
}  // namespace tovrel::provider
