/*
 * Checks the body rules that come before an engine call, and the sealing of answer pieces after
 * it. The body cases pass literal JSON straight to missingRequestCapability and rewriteModel, so
 * they need neither an event loop nor an engine. The encoder test seals pieces under a fixed key
 * and reads them back with the protocol's own decoder and OpenResponseChunk, which must be given
 * the same id, run and sequence as the encoder.
 */
#include "agent/internal/provider/worker/backend_relay.h"

#include <gtest/gtest.h>

#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/payload_crypto.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/worker/response_chunk_encoder.h"

namespace tovrel::provider {
namespace {

// Needs are looked up in a fixed order and the first gap is returned: with only "streaming"
// offered, a body that needs streaming, tools and json_schema gives "tools". An offered
// json_object does not stand in for json_schema.
TEST(MissingRequestCapability, Cases) {
  // The list lacks "valid_capability_request", so the malformed bodies are refused even with
  // everything here offered.
  const std::vector<std::string> all = {"chat", "streaming", "tools", "json_object", "json_schema"};
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> offered;
    std::string want;
  } cases[] = {
      {"plain chat needs nothing, even of an empty list", R"({"messages":[]})", {}, ""},
      {"stream without streaming", R"({"stream":true})", {"chat"}, "streaming"},
      {"stream with streaming", R"({"stream":true})", {"chat", "streaming"}, ""},
      {"stream false", R"({"stream":false})", {}, ""},
      {"first missing in order",
       R"({"stream":true,"tools":[{}],"response_format":{"type":"json_schema"}})",
       {"streaming"},
       "tools"},
      {"schema missing",
       R"({"tools":[{}],"response_format":{"type":"json_schema"}})",
       {"tools", "json_object"},
       "json_schema"},
      {"empty tools array", R"({"tools":[]})", {}, ""},
      {"everything offered", R"({"stream":true,"tools":[{}],"response_format":{"type":"json_object"}})", all,
       ""},
      {"tools not an array", R"({"tools":{}})", all, "valid_capability_request"},
      {"unknown response format", R"({"response_format":{"type":"yaml"}})", all, "valid_capability_request"},
      {"not JSON", "{", all, "valid_capability_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missingRequestCapability(c.body, c.offered), c.want);
  }
}

// Results are compared as text, so member order and the spelling of numbers count: a 30-digit seed
// read as a double would lose digits. A repeated key keeps its first place but takes its last
// value, so a=1, b=2, a=3 gives a=3, b=2. A key is matched by its decoded name yet written as it
// was spelled.
TEST(RewriteModel, Cases) {
  struct Case {
    const char* name;
    std::string body;
    std::string model;
    std::string want;  // "!" + error text
  } cases[] = {
      {"replaces the client's model", R"({"model":"client","messages":[{"role":"user","content":"hi"}]})",
       "engine", R"({"model":"engine","messages":[{"role":"user","content":"hi"}]})"},
      {"adds the member", R"({"temperature":0.7})", "engine", R"({"temperature":0.7,"model":"engine"})"},
      {"values kept as written, white space dropped",
       " {\n \"seed\" : 123456789012345678901234567890, \"x\": 1.50E+2 ,\"s\":\"a \\u00e9 \\\" }\" , \"n\":[ "
       "1 , {\"k\" : null} ]}\n",
       "m",
       R"({"seed":123456789012345678901234567890,"x":1.50E+2,"s":"a \u00e9 \" }","n":[1,{"k":null}],"model":"m"})"},
      {"escaped key naming the model", R"({"mod\u0065l":"client"})", "engine", R"({"mod\u0065l":"engine"})"},
      {"repeated key keeps the last value", R"({"a":1,"b":2,"a":3})", "", R"({"a":3,"b":2})"},
      {"model name escaped", R"({})", "a\"b", R"({"model":"a\"b"})"},
      {"empty model leaves the body's", R"({"model":"client"})", "", R"({"model":"client"})"},
      {"null without a model", "null", "", "null"},
      {"null with a model", "null", "engine", "!decode request payload"},
      {"array", "[1]", "engine", "!decode request payload"},
      {"string", "\"x\"", "", "!decode request payload"},
      {"invalid JSON", R"({"a":)", "engine", "!decode request payload"},
      {"trailing data", R"({"a":1} {})", "engine", "!decode request payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rewriteModel(c.body, c.model);
    // No JSON text starts with an exclamation mark, so the mark cannot be confused with an
    // expected body.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->view(), c.want);
    }
  }
}

// The sealed line must be what Message::Encode would write, byte for byte, and must open with the
// key and additional data that the receiving side works out for itself.
TEST(ResponseChunkEncoder, LinesAreTheRecordsEncodingAndOpenWithTheGatewaysFunctions) {
  protocol::RunRequest run;
  run.ModelID = "ofr_model";
  run.SecurityLevel = protocol::kSecurityShielded;
  run.ExecutionVariant = protocol::kVariantNativeManaged;
  const std::string key(32, 'k');
  // Request ids that the writer has to escape, and one it does not.
  for (std::string id :
       {std::string("req-1"), std::string("q\"\\\n\x01 \xc3\xa9"), std::string("bad \xff utf8")}) {
    SCOPED_TRACE(id);
    auto encoder = ResponseChunkEncoder::create(id, run, key);
    ASSERT_TRUE(encoder) << encoder.error().text();
    // The last sequence does not fit in 32 bits, so a narrowed counter would show here.
    for (uint64_t seq : {0ull, 1ull, 12345678901ull}) {
      // The largest size, 32768, equals kRelayPieceBytes, the most that a relay seals at once.
      for (size_t size : {1, 2, 3, 9, 10, 11, 12, 13, 14, 33, 34, 35, 100, 32767, 32768}) {
        std::string piece(size, '\0');
        // As 37 is odd, the bytes repeat only after 256 positions, and the sequence shifts them:
        // the three pieces start with 0, 1 and 53. A lost, moved or swapped byte therefore shows.
        for (size_t i = 0; i < size; ++i) piece[i] = static_cast<char>(i * 37 + seq);
        std::string buffer = piece + std::string(16, '\0');
        auto line = encoder->sealLine(seq, buffer.data(), piece.size());
        ASSERT_TRUE(line) << line.error().text();
        const std::string text(*line);
        // The three braces close the encrypted data, the chunk and the message, so each is the
        // last member of the object around it.
        ASSERT_TRUE(text.ends_with("}}}"));
        auto decoded = protocol::DecodeMessage(text);
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(decoded->Encode(), text);
        ASSERT_TRUE(decoded->Chunk && decoded->Chunk->EncryptedData);
        EXPECT_EQ(decoded->Chunk->EncryptedData->Sequence, seq);
        // The additional data is built from the raw id, not from the decoded message, so ids with
        // quotes, control bytes or broken UTF-8 must be bound as they were given.
        auto opened = protocol::OpenResponseChunk(key, *decoded->Chunk->EncryptedData,
                                                  protocol::ResponseAdditionalData(id, run, seq));
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->view(), piece);

        // Filled again so that the second sealing starts from the clear piece, whatever the first
        // one left in the buffer.
        buffer = piece + std::string(16, '\0');
        auto message = encoder->sealMessage(seq, buffer.data(), piece.size());
        ASSERT_TRUE(message);
        EXPECT_EQ(message->RequestID, id);
        auto again = protocol::OpenResponseChunk(key, *message->Chunk->EncryptedData,
                                                 protocol::ResponseAdditionalData(id, run, seq));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->view(), piece);
        // Both sealings used the same key and sequence, so the nonce must not follow from those
        // alone: repeating one under the same key would undo the encryption.
        EXPECT_NE(message->Chunk->EncryptedData->Nonce, decoded->Chunk->EncryptedData->Nonce)
            << "nonce reused";
      }
    }
  }
  // The key's length is checked on creation, before there is a piece to seal.
  auto shortKey = ResponseChunkEncoder::create("r", run, "short");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().text(), "invalid response encryption key");
}

}  // namespace
}  // namespace tovrel::provider
