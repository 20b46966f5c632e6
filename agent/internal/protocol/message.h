// The envelope of every gateway and worker message: version, type, optional request id and the
// one payload record its type names. Encoding, lenient decoding (with the gateway's size limit)
// and the envelope check that every received message passes. Plain values; thread-safe functions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/protocol/records.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::protocol {

struct Message {
  int64_t Version = kProtocolVersion;
  std::string Type;
  std::string RequestID;  // omitted when empty
  // The payload that Type names; a sender fills exactly that one, a receiver reads only that one.
  // Each is omitted when absent.
  std::optional<protocol::Hello> Hello;
  std::optional<protocol::Welcome> Welcome;
  std::optional<AdmissionReady> Admission;
  std::optional<protocol::Heartbeat> Heartbeat;
  std::optional<protocol::HeartbeatAck> HeartbeatAck;
  std::optional<RunRequest> Request;
  std::optional<CancelRequest> Cancel;
  std::optional<ResponseStart> Start;
  std::optional<ResponseChunk> Chunk;
  std::optional<ResponseEnd> End;
  std::optional<RequestFailure> Failure;
  std::optional<SetDrain> Drain;
  std::optional<UpdateRequired> Update;

  // The envelope check; the first failing rule gives the error (texts are the wire's own).
  base::Status Validate() const;

  base::json::OJson toJson() const;
  // Compact JSON text, no line feed.
  std::string Encode() const;
  // Lenient: keys the records do not define are ignored, a value of the wrong type is refused.
  static base::Result<Message> fromJson(const base::json::Json& v);

  bool operator==(const Message&) const = default;
};

// One whole JSON text (surrounding white space allowed) decoded leniently. Not validated.
base::Result<Message> DecodeMessage(std::string_view text);

// Why a gateway message could not be read: the WebSocket close that the session sends for it.
// Found on the error with `error.find<MessageReadFailure>()`.
struct MessageReadFailure : base::ErrorPayload {
  enum class Reason { kTooLarge, kMalformed };
  Reason reason = Reason::kMalformed;
  int closeCode = 0;        // 1009 message too big, 1007 invalid data
  std::string closeReason;  // "read limited at 50331649 bytes" / "failed to unmarshal JSON"
};

// A message read from the gateway: refused when longer than kMaxGatewayMessageBytes
// ("read limited at 50331649 bytes") or when it does not decode ("failed to unmarshal JSON: ...").
// Not validated: the caller runs Validate and decides.
base::Result<Message> DecodeGatewayMessage(std::string_view text);

}  // namespace tovrel::protocol
