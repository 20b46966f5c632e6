// Valid messages of every type, for the tests of the wire records to start from and break, and
// the check of an expected outcome.
// Plain builders; thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "agent/internal/protocol/message.h"

namespace tovrel::protocol::testdata {

// A 65-byte string shaped like an uncompressed point (not necessarily on the curve).
inline std::string pointBytes() { return "\x04" + std::string(64, 'p'); }

inline Offer validOffer(std::string modelID = "ofr_model") {
  Offer o;
  o.ModelID = std::move(modelID);
  o.DisplayName = "Model";
  o.MaxConcurrency = 1;
  return o;
}

inline Hello validHello() {
  Hello h;
  h.NodeID = "node-1";
  h.RunnerVersion = "0.11.14";
  h.ProtocolVersion = 2;
  h.MaxConcurrency = 2;
  h.SecurityLevel = std::string(kSecurityShielded);
  h.ExecutionVariant = std::string(kVariantNativeManaged);
  h.Offers = {validOffer()};
  h.PayloadEncryption = PayloadEncryption{std::string(kPayloadScheme), pointBytes()};
  h.ResponseEncryption = std::string(kPayloadScheme);
  return h;
}

inline RunRequest validRunRequest() {
  RunRequest r;
  r.ModelID = "ofr_model";
  r.SecurityLevel = std::string(kSecurityShielded);
  r.ExecutionVariant = std::string(kVariantNativeManaged);
  EncryptedPayload p;
  p.Scheme = std::string(kPayloadScheme);
  p.EphemeralPublicKey = pointBytes();
  p.Nonce = std::string(12, 'n');
  p.Ciphertext = std::string(16, 'c');
  p.AdditionalData = "ad";
  r.EncryptedPayload = p;
  return r;
}

inline EncryptedResponseChunk validChunkData() {
  EncryptedResponseChunk c;
  c.Scheme = std::string(kPayloadScheme);
  c.Nonce = std::string(12, 'n');
  c.Ciphertext = std::string(16, 'c');
  c.AdditionalData = "ad";
  return c;
}

// A valid message of the given type (request id "r1" where the type needs one).
inline Message validMessage(std::string_view type) {
  Message m;
  m.Type = std::string(type);
  if (type == msgtype::kHello) m.Hello = validHello();
  if (type == msgtype::kWelcome) {
    m.Welcome =
        Welcome{"node-1", 2, 15, std::string(kSecurityShielded), std::string(kVariantNativeManaged), {}};
  }
  if (type == msgtype::kAdmissionReady) m.Admission = AdmissionReady{{"ofr_model"}, 1};
  if (type == msgtype::kHeartbeat) m.Heartbeat = Heartbeat{1, 0, false};
  if (type == msgtype::kHeartbeatAck) m.HeartbeatAck = HeartbeatAck{1};
  if (type == msgtype::kRunRequest) m.Request = validRunRequest();
  if (type == msgtype::kCancelRequest) m.Cancel = CancelRequest{"client_cancelled"};
  if (type == msgtype::kResponseStart) m.Start = ResponseStart{200, "text/event-stream"};
  if (type == msgtype::kResponseChunk) m.Chunk = ResponseChunk{validChunkData()};
  if (type == msgtype::kResponseEnd) m.End = ResponseEnd{};
  if (type == msgtype::kRequestFailed) m.Failure = RequestFailure{"no_capacity", "busy", true};
  if (type == msgtype::kSetDrain) m.Drain = SetDrain{};
  if (type == msgtype::kUpdateRequired) m.Update = UpdateRequired{"0.12.0", ""};
  const bool needsID = type == msgtype::kRunRequest || type == msgtype::kCancelRequest ||
                       type == msgtype::kResponseStart || type == msgtype::kResponseChunk ||
                       type == msgtype::kResponseEnd || type == msgtype::kRequestFailed;
  if (needsID) m.RequestID = "r1";
  return m;
}

// Expects success when error is empty, else exactly that error text.
inline void expectStatus(const base::Status& status, const std::string& error) {
  if (error.empty()) {
    EXPECT_TRUE(status.has_value()) << status.error().text();
  } else {
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text(), error);
  }
}

}  // namespace tovrel::protocol::testdata
