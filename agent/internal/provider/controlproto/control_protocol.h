// The control protocol between the desktop app and the agent: length-prefixed JSON frames on a
// stream descriptor, the request, response and event records with their strict decoding, and the
// validation of a request before the agent acts on it (its method and params: control_methods.h).
// Pure functions and plain values; a frame decoder belongs to one reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/provider/controlproto/control_methods.h"

namespace tovrel::provider {

inline constexpr int64_t kControlProtocolVersion = 1;
inline constexpr uint32_t kMaxControlFrameBytes = 1048576;
inline constexpr std::string_view kControlTypeRequest = "request";
inline constexpr std::string_view kControlTypeResponse = "response";
inline constexpr std::string_view kControlTypeEvent = "event";
inline constexpr std::string_view kControlEventStateChanged = "state.changed";

// Raw JSON members (Params, Result, Payload) hold the value's JSON text; empty means absent.

struct ControlRequest {
  int64_t Version = 0;
  std::string Type;
  std::string ID;  // id
  std::string Method;
  std::string Params;  // raw; absent or empty counts as {}
  std::string Token;   // the TCP transport's secret; never logged

  base::Result<base::json::OJson> toJson() const;
};

struct ControlError {
  std::string Code;
  std::string Message;
  bool Retryable = false;

  bool operator==(const ControlError&) const = default;
};

struct ControlResponse {
  int64_t Version = 0;
  std::string Type;
  std::string ID;      // id
  std::string Result;  // raw; a null result is the text "null"
  std::optional<ControlError> Error;

  base::Result<base::json::OJson> toJson() const;
};

struct ControlEvent {
  int64_t Version = 0;
  std::string Type;
  std::string Event;
  uint64_t Sequence = 0;
  std::string Payload;  // raw: the ControlSnapshot

  base::Result<base::json::OJson> toJson() const;
};

// The call a request asks for: the version, type and id are checked, then its method's params
// are decoded and checked (decodeControlCall). The first violated rule's text becomes the message
// of an invalid_request answer.
base::Result<ControlCall> decodeControlRequest(const ControlRequest& request);

// decodeControlRequest without the call.
base::Status ValidateControlRequest(const ControlRequest& request);

// ---- frames ----

// A frame is its length field (4 bytes, big-endian) and then its body, 1 to kMaxControlFrameBytes
// bytes of JSON. Every reader and writer of frames goes through the two below.

// The bytes of one frame with this body, in one buffer. A body of 0 or more than 1 MiB fails with
// "invalid control frame size %d".
base::Result<std::string> encodeControlFrame(std::string_view body);

// Takes a stream's bytes as they arrive and yields one frame's body at a time. The body grows with
// what arrives: a peer that only announces a large frame costs no more memory than it sent.
class ControlFrameDecoder {
 public:
  // Bytes the current frame still lacks (of its length field, then of its body); reading no more
  // than this leaves the next frame's bytes in the stream. 0 once the body is complete.
  size_t wanted() const;
  // Nothing of the current part (the length field, or the body after it) has arrived yet.
  bool partEmpty() const { return inBody_ ? body_.empty() : headerHave_ == 0; }
  // Takes the next bytes, at most wanted() of them. A length of 0 or above 1 MiB fails with
  // "invalid control frame size %d"; the decoder takes nothing more then.
  base::Status feed(std::string_view bytes);
  bool complete() const { return inBody_ && body_.size() == bodySize_; }
  // The complete body; the decoder then waits for the next frame.
  std::string take();

 private:
  std::array<char, 4> header_ = {};
  size_t headerHave_ = 0;
  bool inBody_ = false;
  bool failed_ = false;
  uint32_t bodySize_ = 0;
  std::string body_;
};

// Decodes one frame body strictly into the record: "decode control frame: <cause>" for a bad
// value or record, "decode control frame: trailing data" for a second value, "decode control
// frame trailing data: <cause>" for malformed text after it.
base::Status decodeControlFrame(std::string_view body, ControlRequest& out);
base::Status decodeControlFrame(std::string_view body, ControlResponse& out);
base::Status decodeControlFrame(std::string_view body, ControlEvent& out);

}  // namespace tovrel::provider
