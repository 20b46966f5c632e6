/*
 * Converts control requests, responses and events between structs, JSON and length-prefixed
 * frames. Outward, toJson builds the body and encodeControlFrame puts its length in front; inward,
 * ControlFrameDecoder collects the body, decodeControlFrame fills the struct, and
 * decodeControlRequest turns a request into a checked call. The params, result and payload members
 * are kept as JSON text, so they take an extra step each way: checkedRaw when encoding,
 * takeRawMember when decoding.
 */
#include "agent/internal/provider/controlproto/control_protocol.h"

#include <algorithm>

#include "agent/internal/base/json_record.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/identifiers.h"
#include "agent/internal/provider/common/strict_json.h"

namespace tovrel::provider {

namespace json = base::json;
using base::Error;
using base::fail;
using base::Status;
using json::Empty;
using json::field;
using json::Json;
using json::OJson;

// ---- the records ----

namespace {

// A raw member: its JSON text written as the value it holds (text that is not JSON is written
// as a discarded value, which checkedRaw then reports), and only marked as known when read:
// takeRawMember takes its text.
struct Raw {
  static OJson encode(const std::string& raw) { return OJson::parse(raw, nullptr, false); }
  static bool empty(const std::string& raw) { return raw.empty(); }
  // Marking the key matters because the records refuse unknown keys; out is left alone until
  // takeRawMember fills it.
  static void decode(json::ObjectReader& r, std::string_view key, std::string& /*out*/) { r.known(key); }
};

constexpr auto kStrict = json::Unknown::kRefuse;

constexpr auto kControlRequest =
    json::record<ControlRequest>("ControlRequest", kStrict, field("version", &ControlRequest::Version),
                                 field("type", &ControlRequest::Type), field("id", &ControlRequest::ID),
                                 field("method", &ControlRequest::Method),
                                 field("params", &ControlRequest::Params, Empty::kOmitted, Raw{}),
                                 field("token", &ControlRequest::Token, Empty::kOmitted));

// Defined ahead of kControlResponse, which uses it as the codec of its error member.
constexpr auto kControlError = json::record<ControlError>(
    "ControlError", kStrict, field("code", &ControlError::Code), field("message", &ControlError::Message),
    field("retryable", &ControlError::Retryable, Empty::kOmitted));

constexpr auto kControlResponse =
    json::record<ControlResponse>("ControlResponse", kStrict, field("version", &ControlResponse::Version),
                                  field("type", &ControlResponse::Type), field("id", &ControlResponse::ID),
                                  field("result", &ControlResponse::Result, Empty::kOmitted, Raw{}),
                                  field("error", &ControlResponse::Error, Empty::kOmitted, kControlError));

// Unlike params and result, an empty payload is not omitted but uses Empty::kNull.
constexpr auto kControlEvent = json::record<ControlEvent>(
    "ControlEvent", kStrict, field("version", &ControlEvent::Version), field("type", &ControlEvent::Type),
    field("event", &ControlEvent::Event), field("sequence", &ControlEvent::Sequence),
    field("payload", &ControlEvent::Payload, Empty::kNull, Raw{}));

// The encoded record, or the error Go's encoder gives for a raw member that is not JSON.
base::Result<OJson> checkedRaw(OJson o, const char* key, const std::string& raw) {
  auto it = o.find(key);
  // A missing key is no error: empty params or an empty result are left out of the object.
  if (it == o.end() || !it->is_discarded()) return o;
  // The discarded value carries no reason, so the text is parsed again just to obtain one; if this
  // parser accepts it, the cause is a plain "invalid JSON".
  auto parsed = json::parse(raw);
  const Error cause = parsed ? Error("invalid JSON") : parsed.error();
  return base::failWrap("json: error calling MarshalJSON for type json.RawMessage", cause);
}

// The text of a raw member of a decoded frame, taken from an ordered parse so that objects
// keep the order they were written in.
void takeRawMember(std::string_view body, const char* key, std::string& out) {
  OJson doc = OJson::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto it = doc.find(key);
  // An absent key leaves out as it was. An explicit null becomes the text "null", which is not
  // empty, so decodeControlRequest does not replace it with "{}".
  if (it != doc.end()) out = json::dump(*it);
}

}  // namespace

base::Result<OJson> ControlRequest::toJson() const {
  return checkedRaw(json::encode(*this, kControlRequest), "params", Params);
}
base::Result<OJson> ControlResponse::toJson() const {
  return checkedRaw(json::encode(*this, kControlResponse), "result", Result);
}
base::Result<OJson> ControlEvent::toJson() const {
  return checkedRaw(json::encode(*this, kControlEvent), "payload", Payload);
}

// ---- request validation ----

base::Result<ControlCall> decodeControlRequest(const ControlRequest& request) {
  if (request.Version != kControlProtocolVersion) {
    return fail("unsupported control protocol version " + std::to_string(request.Version));
  }
  if (request.Type != kControlTypeRequest)
    return fail("invalid control request type " + base::quote(request.Type));
  if (!validLocalIdentifier(request.ID, 80)) return fail("control request id is invalid");
  // Empty text is not JSON and would fail to parse, so a request without params is read as an
  // empty object.
  const std::string_view params =
      request.Params.empty() ? std::string_view("{}") : std::string_view(request.Params);
  return decodeControlCall(request.Method, params);
}

Status ValidateControlRequest(const ControlRequest& request) {
  // Runs the whole decoding and drops the call, so it accepts exactly the requests that
  // decodeControlRequest accepts.
  TOVREL_TRYV(decodeControlRequest(request));
  return {};
}

// ---- frame decoding ----

namespace {

// Decodes body into out, then takes the raw member's text. The strict pass has to come first,
// because takeRawMember reports no errors and silently keeps raw when body does not parse. raw is
// a member of out, passed separately since its name differs by frame type.
template <class T, class... F>
Status decodeFrame(std::string_view body, const json::Record<T, F...>& rec, T& out, const char* rawKey,
                   std::string& raw) {
  TOVREL_TRYV(decodeStrictDocument(body, "decode control frame", json::Trailing::kRefuseAnyValue,
                                   [&](const Json& v) { return json::decodeInto(v, rec, out); }));
  takeRawMember(body, rawKey, raw);
  return {};
}

}  // namespace

Status decodeControlFrame(std::string_view body, ControlRequest& out) {
  return decodeFrame(body, kControlRequest, out, "params", out.Params);
}
Status decodeControlFrame(std::string_view body, ControlResponse& out) {
  return decodeFrame(body, kControlResponse, out, "result", out.Result);
}
Status decodeControlFrame(std::string_view body, ControlEvent& out) {
  return decodeFrame(body, kControlEvent, out, "payload", out.Payload);
}

// ---- frames ----

namespace {

// Shared by both directions, so an empty body can be neither sent nor received.
bool validControlFrameSize(uint64_t n) { return n != 0 && n <= kMaxControlFrameBytes; }
Error frameSizeError(uint64_t n) { return Error("invalid control frame size " + std::to_string(n)); }

}  // namespace

base::Result<std::string> encodeControlFrame(std::string_view body) {
  if (!validControlFrameSize(body.size())) return fail(frameSizeError(body.size()));
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  // Writes the length with its most significant byte first: 258 becomes the bytes 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  frame.append(body);
  return frame;
}

// The bytes still missing from the current part, header or body. An accepted body size is never 0,
// so a result of 0 means either a complete body, ready for take, or a decoder that has failed; the
// status of feed tells them apart.
size_t ControlFrameDecoder::wanted() const {
  if (failed_) return 0;
  return inBody_ ? bodySize_ - body_.size() : header_.size() - headerHave_;
}

Status ControlFrameDecoder::feed(std::string_view bytes) {
  // A bad size is final: the position of the next frame is unknown, and take does not clear
  // failed_.
  if (failed_) return fail(frameSizeError(bodySize_));
  if (!inBody_) {
    // The header may arrive in pieces; only its missing bytes are used, and the rest of the input
    // is left for the body.
    const size_t n = std::min(bytes.size(), header_.size() - headerHave_);
    bytes.copy(header_.data() + headerHave_, n);
    headerHave_ += n;
    bytes.remove_prefix(n);
    if (headerHave_ < header_.size()) return {};
    bodySize_ = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
    // digits. Bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
    for (char b : header_) bodySize_ = (bodySize_ << 8) | static_cast<unsigned char>(b);
    // Checked before any body byte is stored, so an oversized length does not make the decoder
    // buffer anything.
    if (!validControlFrameSize(bodySize_)) {
      failed_ = true;
      return fail(frameSizeError(bodySize_));
    }
    inBody_ = true;
  }
  // Bytes beyond the end of this body are not kept, so a caller should feed at most wanted() bytes
  // at a time.
  body_.append(bytes.substr(0, bodySize_ - body_.size()));
  return {};
}

// Hands over the body and goes back to waiting for a header. Call it once wanted() is 0 after a
// successful feed; an earlier call would lose the place within the frame.
std::string ControlFrameDecoder::take() {
  std::string body = std::move(body_);
  // A moved-from string has an unspecified value, and wanted and feed both rely on its size, so it
  // is emptied explicitly.
  body_.clear();
  headerHave_ = 0;
  inBody_ = false;
  bodySize_ = 0;
  return body;
}

}  // namespace tovrel::provider
