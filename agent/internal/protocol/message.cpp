#include "agent/internal/protocol/message.h"

#include "agent/internal/base/json_record.h"

namespace tovrel::protocol {

namespace json = base::json;
using json::Empty;
using json::field;
using json::Json;
using json::OJson;

namespace {

// Each payload is read and written by its own record; an absent one is left out.
constexpr auto kMessage = json::record<Message>(
    "Message", json::Unknown::kIgnore, field("version", &Message::Version), field("type", &Message::Type),
    field("request_id", &Message::RequestID, Empty::kOmitted),
    field("hello", &Message::Hello, Empty::kOmitted), field("welcome", &Message::Welcome, Empty::kOmitted),
    field("admission", &Message::Admission, Empty::kOmitted),
    field("heartbeat", &Message::Heartbeat, Empty::kOmitted),
    field("heartbeat_ack", &Message::HeartbeatAck, Empty::kOmitted),
    field("request", &Message::Request, Empty::kOmitted), field("cancel", &Message::Cancel, Empty::kOmitted),
    field("start", &Message::Start, Empty::kOmitted), field("chunk", &Message::Chunk, Empty::kOmitted),
    field("end", &Message::End, Empty::kOmitted), field("failure", &Message::Failure, Empty::kOmitted),
    field("drain", &Message::Drain, Empty::kOmitted), field("update", &Message::Update, Empty::kOmitted));

// The payload carries the close code and reason; the text adds the decode failure, if any.
base::Error readFailure(MessageReadFailure::Reason reason, int closeCode, const std::string& closeReason,
                        const base::Error* cause) {
  auto payload = std::make_shared<MessageReadFailure>();
  payload->reason = reason;
  payload->closeCode = closeCode;
  payload->closeReason = closeReason;
  std::string text = cause == nullptr ? closeReason : closeReason + ": " + cause->text();
  return base::Error::withPayload(std::move(text), std::move(payload));
}

}  // namespace

OJson Message::toJson() const { return json::encode(*this, kMessage); }

std::string Message::Encode() const { return json::dump(toJson()); }

base::Result<Message> Message::fromJson(const Json& v) {
  Message m;
  m.Version = 0;
  TOVREL_TRYV(json::decodeInto(v, kMessage, m));
  return m;
}

base::Result<Message> DecodeMessage(std::string_view text) {
  Json v = TOVREL_TRY(json::parse(text));
  Message m = TOVREL_TRY(Message::fromJson(v));
  if (m.Type == msgtype::kResponseEnd && m.End && !m.End->Usage.is_null()) {
    // Usage is passed on verbatim: read it again with the sender's key order. End messages are
    // small, so the second parse costs little.
    OJson ordered = OJson::parse(text, nullptr, false);
    if (!ordered.is_discarded()) m.End->Usage = ordered["end"]["usage"];
  }
  return m;
}

base::Result<Message> DecodeGatewayMessage(std::string_view text) {
  if (text.size() > kMaxGatewayMessageBytes) {
    std::string reason = "read limited at " + std::to_string(kMaxGatewayMessageBytes + 1) + " bytes";
    return base::fail(readFailure(MessageReadFailure::Reason::kTooLarge, 1009, reason, nullptr));
  }
  auto decoded = DecodeMessage(text);
  if (!decoded) {
    return base::fail(readFailure(MessageReadFailure::Reason::kMalformed, 1007, "failed to unmarshal JSON",
                                  &decoded.error()));
  }
  return decoded;
}

}  // namespace tovrel::protocol
