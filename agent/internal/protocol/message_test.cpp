/*
 * Tests the message envelope in both directions. Encoding is compared with literal JSON text, so
 * key order and omitted fields are part of the expectation, and the same text is decoded back to
 * an equal message. Further tests cover what decoding tolerates and refuses, the key order inside
 * usage, and the size limit with the close codes of DecodeGatewayMessage. Messages that the tests
 * do not build themselves come from testdata::validMessage.
 */
#include "agent/internal/protocol/message.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/internal/protocol/test_messages.h"

namespace tovrel::protocol {
namespace {

const std::string kScheme(kPayloadScheme);

// The literals fix three kinds of empty field: left out, such as device_name; written as an empty
// value, such as node_id; and written as null, such as payload_encryption. A field that moves from
// one kind to another breaks a row here.
TEST(MessageEncode, KeysInOrderAndEmptyFieldsLeftOut) {
  Message full;
  full.Type = "hello";
  Hello& h = full.Hello.emplace();
  // The values are positional, so they follow the order in which the members are declared;
  // inserting or moving a member shifts them. The offers start empty and are added below. Three
  // bytes are enough for the key, as encoding does not validate: 04 01 02 becomes "BAEC".
  h = Hello{"node-1",
            "Desk",
            "0.11.14",
            2,
            2,
            "shielded",
            "native_managed",
            {},
            PayloadEncryption{kScheme, "\x04\x01\x02"},
            kScheme};
  // Sets every key that an offer can write in this text, so the expected JSON shows the full order
  // of an offer's keys.
  h.Offers.push_back(Offer{"ofr_model",
                           "my/coder",
                           "Model",
                           "chat",
                           "aa",
                           "bm",
                           "rv",
                           "bb",
                           "tt",
                           "tt",
                           {"chat", "streaming"},
                           8192,
                           "Q4_K_M",
                           100,
                           "https://huggingface.co/x",
                           2});

  // A hello and an offer with nothing filled in, to show which keys remain. The offer keeps only
  // model_id, display_name and max_concurrency.
  Message empty;
  empty.Type = "hello";
  empty.Hello.emplace().Offers.push_back(Offer{});

  Message request;
  request.Type = "run_request";
  request.RequestID = "r1";
  // The nonce uses the count constructor because a literal of zero bytes would end at its first
  // one and give an empty string. Three zero bytes encode as "AAAA" and the single byte FF as
  // "/w==", with padding. The empty last field becomes null, and the negative deadline is written
  // unchanged.
  request.Request = RunRequest{"m1",
                               "chat",
                               true,
                               "shielded",
                               "native_managed",
                               "tt",
                               EncryptedPayload{"s", "\x04\x01\x02", std::string(3, '\0'), "\xff", ""},
                               -5};

  // Has neither a request id nor any request value: request_id, kind and admission_probe
  // disappear, while encrypted_payload stays as null.
  Message bare;
  bare.Type = "run_request";
  bare.Request.emplace();

  Message chunk;
  chunk.Type = "response_chunk";
  chunk.RequestID = "r1";
  // The largest unsigned 64-bit sequence must appear as 18446744073709551615. A trip through a
  // signed integer or a double would change it. Here the additional data is present, and "ad"
  // encodes as "YWQ=".
  chunk.Chunk = ResponseChunk{EncryptedResponseChunk{"s", UINT64_MAX, std::string(3, '\0'), "\xff", "ad"}};

  struct Case {
    std::string name;
    Message message;
    std::string json;
  } cases[] = {
      {"full hello", full,
       R"({"version":2,"type":"hello","hello":{"node_id":"node-1","device_name":"Desk","runner_version":"0.11.14",)"
       R"("protocol_version":2,"max_concurrency":2,"security_level":"shielded","execution_variant":"native_managed",)"
       R"("offers":[{"model_id":"ofr_model","requested_alias":"my/coder","display_name":"Model","kind":"chat",)"
       R"("artifact_sha256":"aa","backend_model":"bm","runtime_version":"rv","backend_sha256":"bb",)"
       R"("backend_tree_sha256":"tt","runtime_manifest_sha256":"tt","capabilities":["chat","streaming"],)"
       R"("context_size":8192,"quantization":"Q4_K_M","artifact_size_bytes":100,"source_url":"https://huggingface.co/x",)"
       R"("max_concurrency":2}],"payload_encryption":{"scheme":"ecdh-p256-hkdf-sha256-aes-256-gcm","public_key":"BAEC"},)"
       R"("response_encryption":"ecdh-p256-hkdf-sha256-aes-256-gcm"}})"},
      {"empty hello", empty,
       R"({"version":2,"type":"hello","hello":{"node_id":"","runner_version":"","protocol_version":0,)"
       R"("security_level":"","execution_variant":"","offers":[{"model_id":"","display_name":"","max_concurrency":0}],)"
       R"("payload_encryption":null,"response_encryption":""}})"},
      {"run request", request,
       R"({"version":2,"type":"run_request","request_id":"r1","request":{"model_id":"m1","kind":"chat",)"
       R"("admission_probe":true,"security_level":"shielded","execution_variant":"native_managed",)"
       R"("runtime_manifest_sha256":"tt","encrypted_payload":{"scheme":"s","ephemeral_public_key":"BAEC",)"
       R"("nonce":"AAAA","ciphertext":"/w==","additional_data":null},"deadline_unix_ms":-5}})"},
      {"bare run request", bare,
       R"({"version":2,"type":"run_request","request":{"model_id":"","security_level":"","execution_variant":"",)"
       R"("encrypted_payload":null,"deadline_unix_ms":0}})"},
      {"chunk", chunk,
       R"({"version":2,"type":"response_chunk","request_id":"r1","chunk":{"encrypted_data":{"scheme":"s",)"
       R"("sequence":18446744073709551615,"nonce":"AAAA","ciphertext":"/w==","additional_data":"YWQ="}}})"},
      {"chunk without data",
       [] {
         // The lambda is called on the spot, which lets a row start from a valid message and alter
         // one part within the table.
         Message m = testdata::validMessage(msgtype::kResponseChunk);
         // An absent encrypted_data is written as null, not left out, so the chunk object keeps
         // its key.
         m.Chunk->EncryptedData.reset();
         return m;
       }(),
       R"({"version":2,"type":"response_chunk","request_id":"r1","chunk":{"encrypted_data":null}})"},
      {"welcome without offers", testdata::validMessage(msgtype::kWelcome),
       R"({"version":2,"type":"welcome","welcome":{"node_id":"node-1","protocol_version":2,"heartbeat_seconds":15,)"
       R"("security_level":"shielded","execution_variant":"native_managed"}})"},
      {"admission without ids",
       [] {
         Message m = testdata::validMessage(msgtype::kAdmissionReady);
         // An empty id list drops its key, leaving only the time in the admission object.
         m.Admission->VerifiedModelIDs.clear();
         return m;
       }(),
       R"({"version":2,"type":"admission_ready","admission":{"verified_at_unix_ms":1}})"},
      {"heartbeat", testdata::validMessage(msgtype::kHeartbeat),
       R"({"version":2,"type":"heartbeat","heartbeat":{"unix_ms":1,"active_requests":0,"draining":false}})"},
      {"heartbeat ack", testdata::validMessage(msgtype::kHeartbeatAck),
       R"({"version":2,"type":"heartbeat_ack","heartbeat_ack":{"unix_ms":1}})"},
      {"cancel", testdata::validMessage(msgtype::kCancelRequest),
       R"({"version":2,"type":"cancel_request","request_id":"r1","cancel":{"reason":"client_cancelled"}})"},
      {"start", testdata::validMessage(msgtype::kResponseStart),
       R"({"version":2,"type":"response_start","request_id":"r1","start":{"status_code":200,)"
       R"("content_type":"text/event-stream"}})"},
      {"empty end", testdata::validMessage(msgtype::kResponseEnd),
       R"({"version":2,"type":"response_end","request_id":"r1","end":{}})"},
      {"end with usage",
       [] {
         Message m = testdata::validMessage(msgtype::kResponseEnd);
         m.End->FinishReason = "stop";
         // The three keys are not in alphabetical order, so a sorted copy would put
         // completion_tokens first and fail the comparison.
         m.End->Usage =
             base::json::OJson::parse(R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})");
         return m;
       }(),
       R"({"version":2,"type":"response_end","request_id":"r1","end":{"finish_reason":"stop",)"
       R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}}})"},
      {"failure with empty fields",
       [] {
         Message m = testdata::validMessage(msgtype::kRequestFailed);
         // Replaces the valid failure with a default one: all three keys are still written, with
         // "" and false.
         m.Failure = RequestFailure{};
         return m;
       }(),
       R"({"version":2,"type":"request_failed","request_id":"r1","failure":{"code":"","message":"","retryable":false}})"},
      {"drain", testdata::validMessage(msgtype::kSetDrain),
       R"({"version":2,"type":"set_drain","drain":{"enabled":false}})"},
      {"drain with reason",
       [] {
         Message m = testdata::validMessage(msgtype::kSetDrain);
         // Together with the row above this shows that reason is written only when it has text,
         // whereas enabled is written even when false.
         m.Drain = SetDrain{true, "maintenance"};
         return m;
       }(),
       R"({"version":2,"type":"set_drain","drain":{"enabled":true,"reason":"maintenance"}})"},
      {"update", testdata::validMessage(msgtype::kUpdateRequired),
       R"({"version":2,"type":"update_required","update":{"minimum_runner_version":"0.12.0"}})"},
  };
  // Each row goes both ways. Encoding must give the exact text, and decoding that text must give
  // an equal message, so omitted and null fields have to come back as the same empty values they
  // started from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.message.Encode(), c.json);
    auto back = DecodeMessage(c.json);
    // Stops before the dereference below if the text did not decode.
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.message);
  }
}

// Unknown keys are ignored at three depths: in the envelope, in the request and in the encrypted
// payload. Null stands for absent in a known field.
TEST(MessageDecode, LenientAboutUnknownKeysStrictAboutTypes) {
  auto decoded = DecodeMessage(
      R"({"version":2,"type":"run_request","request_id":"r1","extra":{"a":[1]},"hello":null,)"
      R"("request":{"model_id":"m1","future":true,"encrypted_payload":{"scheme":"s","nonce":"AAAA","x":1,)"
      R"("ciphertext":null}}})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  // The explicit null leaves the optional unset instead of creating a hello with default values.
  EXPECT_FALSE(decoded->Hello.has_value());
  ASSERT_TRUE(decoded->Request.has_value());
  EXPECT_EQ(decoded->Request->ModelID, "m1");
  ASSERT_TRUE(decoded->Request->EncryptedPayload.has_value());
  // "AAAA" decodes to three zero bytes, so the comparison needs a string with an explicit length.
  EXPECT_EQ(decoded->Request->EncryptedPayload->Nonce, std::string(3, '\0'));
  EXPECT_TRUE(decoded->Request->EncryptedPayload->Ciphertext.empty());

  // A new Message starts with the current version, so fromJson sets it to 0 before decoding;
  // otherwise a message without a version would look like a current one.
  EXPECT_EQ(DecodeMessage(R"({"type":"heartbeat"})")->Version, 0) << "a missing version is not taken for 2";

  // Each text must be refused for a single reason. The rows go from wrong types in the envelope,
  // through payloads, list items and nested records, to base64 that is cut short or holds a space,
  // and a negative value for the unsigned sequence. The last three are a second JSON value after
  // the first, an array at the top and a missing closing brace.
  for (const char* bad : {
           R"({"version":"2","type":"heartbeat"})",
           R"({"version":2.5,"type":"heartbeat"})",
           R"({"version":2,"type":["heartbeat"]})",
           R"({"version":2,"type":"hello","hello":[]})",
           R"({"version":2,"type":"hello","hello":{"offers":{}}})",
           R"({"version":2,"type":"hello","hello":{"offers":[{"max_concurrency":"1"}]}})",
           R"({"version":2,"type":"run_request","request":{"model_id":5}})",
           R"({"version":2,"type":"run_request","request":{"encrypted_payload":{"nonce":"A"}}})",
           R"({"version":2,"type":"run_request","request":{"encrypted_payload":{"nonce":"AA AA"}}})",
           R"({"version":2,"type":"run_request","request":{"encrypted_payload":{"nonce":[0,0,0]}}})",
           R"({"version":2,"type":"response_chunk","chunk":{"encrypted_data":{"sequence":-1}}})",
           R"({"version":2,"type":"set_drain","drain":{"enabled":"yes"}})",
           R"({"version":2,"type":"heartbeat"} {})",
           R"([{"version":2}])",
           R"({"version":2,"type":"heartbeat")",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeMessage(bad).has_value());
  }
}

// Both levels of usage are out of alphabetical order, z before a and y before b. The text survives
// only because DecodeMessage reads usage a second time with an order-keeping parser; encoding the
// result must give back the identical text.
TEST(MessageDecode, UsageKeepsTheSendersKeyOrder) {
  const std::string text =
      R"({"version":2,"type":"response_end","request_id":"r1","end":{"usage":{"z":1,"a":{"y":2,"b":3}}}})";
  auto decoded = DecodeMessage(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(decoded->Encode(), text);
}

TEST(DecodeGatewayMessage, SizeLimitAndMalformedText) {
  const std::string small = testdata::validMessage(msgtype::kHeartbeat).Encode();
  // Trailing spaces are legal JSON white space, so the padding brings the text to exactly the
  // limit without changing the message. This length must pass, because only longer texts are
  // refused.
  std::string atLimit = small + std::string(kMaxGatewayMessageBytes - small.size(), ' ');
  auto ok = DecodeGatewayMessage(atLimit);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(*ok, testdata::validMessage(msgtype::kHeartbeat));

  // One more space makes the text 50331649 bytes long, one over the limit of 50331648. The error
  // names that limit plus one, which here equals the length of the text.
  atLimit.push_back(' ');
  auto tooLarge = DecodeGatewayMessage(atLimit);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error().text(), "read limited at 50331649 bytes");
  // The close code and reason travel as a payload on the error, so the pointer must be checked
  // before its fields are read.
  const auto* failure = tooLarge.error().find<MessageReadFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->reason, MessageReadFailure::Reason::kTooLarge);
  EXPECT_EQ(failure->closeCode, 1009);
  EXPECT_EQ(failure->closeReason, "read limited at 50331649 bytes");

  // The first text is not JSON at all; the second parses but has a version of the wrong type. Both
  // must end in the same reason and close code.
  for (const char* bad : {"not json", R"({"version":"2"})"}) {
    SCOPED_TRACE(bad);
    auto malformed = DecodeGatewayMessage(bad);
    ASSERT_FALSE(malformed.has_value());
    // Only the start is compared, since the rest is the text of the underlying decode error.
    EXPECT_TRUE(malformed.error().text().starts_with("failed to unmarshal JSON: "))
        << malformed.error().text();
    const auto* f = malformed.error().find<MessageReadFailure>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->reason, MessageReadFailure::Reason::kMalformed);
    EXPECT_EQ(f->closeCode, 1007);
    // The close reason leaves out the decode detail, which appears only in the error text.
    EXPECT_EQ(f->closeReason, "failed to unmarshal JSON");
  }

  // Decoding does not validate: the session decides what an invalid message means.
  auto invalid = DecodeGatewayMessage(R"({"version":1,"type":"ping"})");
  // Version 1 and the type "ping" have the right JSON types, so decoding succeeds and only the
  // separate Validate call refuses the message.
  ASSERT_TRUE(invalid.has_value());
  EXPECT_FALSE(invalid->Validate().has_value());
}

}  // namespace
}  // namespace tovrel::protocol
