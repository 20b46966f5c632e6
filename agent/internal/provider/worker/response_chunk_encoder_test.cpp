/*
 * Seals chunks with ResponseChunkEncoder and opens them again with the protocol's own functions,
 * so encoder and reader are checked against each other. The first test takes the line path: seal,
 * decode, encode again, compare the bytes, then open under additional data built separately by the
 * test. The second covers the refused key length and the message path. Nonces are random, so no
 * sealed bytes are compared with fixed values.
 */
#include "agent/internal/provider/worker/response_chunk_encoder.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/payload_crypto.h"

namespace tovrel::provider {
namespace {

// A line must be what Message::Encode writes for the same chunk, and open to the piece under the
// request's additional data: across the sizes where the base64 writer changes its step and with a
// request id that JSON must escape.
TEST(ResponseChunkEncoderTest, LinesAreTheMessageEncodingAndOpen) {
  const std::string key(protocol::kPayloadKeyBytes, 'r');
  protocol::RunRequest request;
  request.ModelID = "model-1";
  request.SecurityLevel = "shielded";
  request.ExecutionVariant = "cpu";
  // The second id holds a quote, a backslash, a newline and a two-byte UTF-8 character.
  for (const std::string requestID : {"req-1", "r\"e\\q\n\xC3\xA9"}) {
    auto encoder = ResponseChunkEncoder::create(requestID, request, key);
    ASSERT_TRUE(encoder.has_value());
    // Starts again at 0 with each encoder and grows by one per size, so the 13 sizes use sequences
    // 0 to 12.
    uint64_t sequence = 0;
    for (size_t n : {0, 1, 2, 3, 5, 6, 8, 27, 28, 29, 52, 100, 32 * 1024}) {
      SCOPED_TRACE("request " + requestID + ", " + std::to_string(n) + " bytes");
      std::string piece;
      // 37 is odd, so the first 256 bytes all differ; zero bytes and bytes above 127 occur in the
      // longer pieces.
      for (size_t i = 0; i < n; ++i) piece.push_back(static_cast<char>(i * 37 + 11));
      // Sealing overwrites the buffer, so piece stays apart as the expected plaintext; the extra
      // bytes are the room for the tag.
      std::string buffer = piece + std::string(protocol::kTagBytes, '\0');
      auto line = encoder->sealLine(sequence, buffer.data(), n);
      ASSERT_TRUE(line.has_value());
      auto message = protocol::DecodeMessage(*line);
      ASSERT_TRUE(message.has_value()) << *line;
      EXPECT_EQ(message->Encode(), *line);
      EXPECT_EQ(message->RequestID, requestID);
      ASSERT_TRUE(message->Chunk.has_value() && message->Chunk->EncryptedData.has_value());
      const protocol::EncryptedResponseChunk* chunk = &*message->Chunk->EncryptedData;
      EXPECT_EQ(chunk->Sequence, sequence);
      // Must name the same request id, request and sequence as the seal did, or the chunk does not
      // open.
      const std::string ad = protocol::ResponseAdditionalData(requestID, request, sequence);
      auto opened = protocol::OpenResponseChunk(key, *chunk, ad);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->view(), piece);
      ++sequence;
    }
  }
}

TEST(ResponseChunkEncoderTest, MessageFormOpensAndRefusesABadKey) {
  protocol::RunRequest request;
  request.ModelID = "m";
  auto bad = ResponseChunkEncoder::create("req", request, "short");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid response encryption key");

  const std::string key(protocol::kPayloadKeyBytes, 'r');
  auto encoder = ResponseChunkEncoder::create("req", request, key);
  ASSERT_TRUE(encoder.has_value());
  std::string buffer = "hello" + std::string(protocol::kTagBytes, '\0');
  // The sequence is the caller's to choose: a first chunk numbered 4 seals, and opens with
  // additional data for 4.
  auto message = encoder->sealMessage(4, buffer.data(), 5);
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(message->Chunk.has_value() && message->Chunk->EncryptedData.has_value());
  auto opened = protocol::OpenResponseChunk(key, *message->Chunk->EncryptedData,
                                            protocol::ResponseAdditionalData("req", request, 4));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "hello");
}

}  // namespace
}  // namespace tovrel::provider
