#include "agent/internal/protocol/message.h"

#include "agent/internal/protocol/json_fields.h"

namespace tovrel::protocol {

using base::json::Json;
using base::json::ObjectReader;
using base::json::OJson;
using jsonfields::readRecord;

namespace {

template <class T>
void putRecord(OJson& o, const char* key, const std::optional<T>& record) {
  if (record) o[key] = record->toJson();
}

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

OJson Message::toJson() const {
  OJson o = OJson::object();
  o["version"] = Version;
  o["type"] = Type;
  base::json::putOmitEmpty(o, "request_id", RequestID);
  putRecord(o, "hello", Hello);
  putRecord(o, "welcome", Welcome);
  putRecord(o, "admission", Admission);
  putRecord(o, "heartbeat", Heartbeat);
  putRecord(o, "heartbeat_ack", HeartbeatAck);
  putRecord(o, "request", Request);
  putRecord(o, "cancel", Cancel);
  putRecord(o, "start", Start);
  putRecord(o, "chunk", Chunk);
  putRecord(o, "end", End);
  putRecord(o, "failure", Failure);
  putRecord(o, "drain", Drain);
  putRecord(o, "update", Update);
  return o;
}

std::string Message::Encode() const { return base::json::dump(toJson()); }

base::Result<Message> Message::fromJson(const Json& v) {
  Message m;
  m.Version = 0;
  ObjectReader r(v, base::json::Unknown::kIgnore, "Message");
  r.field("version", m.Version).field("type", m.Type).field("request_id", m.RequestID);
  readRecord(r, "hello", m.Hello);
  readRecord(r, "welcome", m.Welcome);
  readRecord(r, "admission", m.Admission);
  readRecord(r, "heartbeat", m.Heartbeat);
  readRecord(r, "heartbeat_ack", m.HeartbeatAck);
  readRecord(r, "request", m.Request);
  readRecord(r, "cancel", m.Cancel);
  readRecord(r, "start", m.Start);
  readRecord(r, "chunk", m.Chunk);
  readRecord(r, "end", m.End);
  readRecord(r, "failure", m.Failure);
  readRecord(r, "drain", m.Drain);
  readRecord(r, "update", m.Update);
  TOVREL_TRYV(r.finish());
  return m;
}

base::Result<Message> DecodeMessage(std::string_view text) {
  Json v = TOVREL_TRY(base::json::parse(text));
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
