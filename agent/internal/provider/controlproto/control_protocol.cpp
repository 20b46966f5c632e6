#include "agent/internal/provider/controlproto/control_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/identifiers.h"
#include "agent/internal/provider/common/strict_json.h"

namespace tovrel::provider {

namespace json = base::json;
using base::Error;
using base::fail;
using base::Status;
using json::Json;
using json::OJson;
using json::putOmitEmpty;

// ---- raw members ----

namespace {

// The ordered value of raw JSON text, for writing it inside a record.
base::Result<OJson> rawValue(const std::string& raw) {
  OJson v = OJson::parse(raw, nullptr, false);
  if (!v.is_discarded()) return v;
  auto parsed = json::parse(raw);
  const Error cause = parsed ? Error("invalid JSON") : parsed.error();
  return base::failWrap("json: error calling MarshalJSON for type json.RawMessage", cause);
}

// Puts raw text under key, leaving the key out when the text is empty.
Status putRaw(OJson& o, const char* key, const std::string& raw) {
  if (raw.empty()) return {};
  o[key] = TOVREL_TRY(rawValue(raw));
  return {};
}

// The text of the raw members of a decoded frame, taken from an ordered parse so that objects
// keep the order they were written in.
void takeRawMembers(std::string_view body,
                    std::initializer_list<std::pair<const char*, std::string*>> members) {
  OJson doc = OJson::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  for (auto [key, out] : members) {
    auto it = doc.find(key);
    if (it != doc.end()) *out = json::dump(*it);
  }
}

}  // namespace

// ---- encoding ----

base::Result<OJson> ControlRequest::toJson() const {
  OJson o = OJson::object();
  o["version"] = Version;
  o["type"] = Type;
  o["id"] = ID;
  o["method"] = Method;
  TOVREL_TRYV(putRaw(o, "params", Params));
  putOmitEmpty(o, "token", Token);
  return o;
}

OJson ControlError::toJson() const {
  OJson o = OJson::object();
  o["code"] = Code;
  o["message"] = Message;
  putOmitEmpty(o, "retryable", Retryable);
  return o;
}

base::Result<OJson> ControlResponse::toJson() const {
  OJson o = OJson::object();
  o["version"] = Version;
  o["type"] = Type;
  o["id"] = ID;
  TOVREL_TRYV(putRaw(o, "result", Result));
  if (Error) o["error"] = Error->toJson();
  return o;
}

base::Result<OJson> ControlEvent::toJson() const {
  OJson o = OJson::object();
  o["version"] = Version;
  o["type"] = Type;
  o["event"] = Event;
  o["sequence"] = Sequence;
  o["payload"] = Payload.empty() ? OJson(nullptr) : TOVREL_TRY(rawValue(Payload));
  return o;
}

// ---- request validation ----

base::Result<ControlCall> decodeControlRequest(const ControlRequest& request) {
  if (request.Version != kControlProtocolVersion) {
    return fail("unsupported control protocol version " + std::to_string(request.Version));
  }
  if (request.Type != kControlTypeRequest)
    return fail("invalid control request type " + base::quote(request.Type));
  if (!validLocalIdentifier(request.ID, 80)) return fail("control request id is invalid");
  const std::string_view params =
      request.Params.empty() ? std::string_view("{}") : std::string_view(request.Params);
  return decodeControlCall(request.Method, params);
}

Status ValidateControlRequest(const ControlRequest& request) {
  TOVREL_TRYV(decodeControlRequest(request));
  return {};
}

// ---- frame decoding ----

namespace {

constexpr std::string_view kFrameWhat = "decode control frame";

Status decodeFrame(std::string_view body, const char* record,
                   const std::function<void(json::ObjectReader&)>& fields) {
  return decodeStrictDocument(body, kFrameWhat, json::Trailing::kRefuseAnyValue, [&](const Json& v) {
    json::ObjectReader r(v, json::Unknown::kRefuse, record);
    fields(r);
    return r.finish();
  });
}

}  // namespace

Status decodeControlFrame(std::string_view body, ControlRequest& out) {
  TOVREL_TRYV(decodeFrame(body, "ControlRequest", [&](json::ObjectReader& r) {
    r.field("version", out.Version)
        .field("type", out.Type)
        .field("id", out.ID)
        .field("method", out.Method)
        .known("params")
        .field("token", out.Token);
  }));
  takeRawMembers(body, {{"params", &out.Params}});
  return {};
}

Status decodeControlFrame(std::string_view body, ControlResponse& out) {
  TOVREL_TRYV(decodeFrame(body, "ControlResponse", [&](json::ObjectReader& r) {
    r.field("version", out.Version).field("type", out.Type).field("id", out.ID).known("result");
    r.nested("error", [&](const Json& e) -> Status {
      if (e.is_null()) return {};
      ControlError decoded = out.Error.value_or(ControlError{});
      TOVREL_TRYV(json::ObjectReader(e, json::Unknown::kRefuse, "ControlError")
                      .field("code", decoded.Code)
                      .field("message", decoded.Message)
                      .field("retryable", decoded.Retryable)
                      .finish());
      out.Error = std::move(decoded);
      return {};
    });
  }));
  takeRawMembers(body, {{"result", &out.Result}});
  return {};
}

Status decodeControlFrame(std::string_view body, ControlEvent& out) {
  TOVREL_TRYV(decodeFrame(body, "ControlEvent", [&](json::ObjectReader& r) {
    r.field("version", out.Version)
        .field("type", out.Type)
        .field("event", out.Event)
        .field("sequence", out.Sequence)
        .known("payload");
  }));
  takeRawMembers(body, {{"payload", &out.Payload}});
  return {};
}

// ---- frames ----

namespace {

bool validControlFrameSize(uint64_t n) { return n != 0 && n <= kMaxControlFrameBytes; }
Error frameSizeError(uint64_t n) { return Error("invalid control frame size " + std::to_string(n)); }

}  // namespace

base::Result<std::string> encodeControlFrame(std::string_view body) {
  if (!validControlFrameSize(body.size())) return fail(frameSizeError(body.size()));
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
  frame.append(body);
  return frame;
}

size_t ControlFrameDecoder::wanted() const {
  if (failed_) return 0;
  return inBody_ ? bodySize_ - body_.size() : header_.size() - headerHave_;
}

Status ControlFrameDecoder::feed(std::string_view bytes) {
  if (failed_) return fail(frameSizeError(bodySize_));
  if (!inBody_) {
    const size_t n = std::min(bytes.size(), header_.size() - headerHave_);
    bytes.copy(header_.data() + headerHave_, n);
    headerHave_ += n;
    bytes.remove_prefix(n);
    if (headerHave_ < header_.size()) return {};
    bodySize_ = 0;
    for (char b : header_) bodySize_ = (bodySize_ << 8) | static_cast<unsigned char>(b);
    if (!validControlFrameSize(bodySize_)) {
      failed_ = true;
      return fail(frameSizeError(bodySize_));
    }
    inBody_ = true;
  }
  body_.append(bytes.substr(0, bodySize_ - body_.size()));
  return {};
}

std::string ControlFrameDecoder::take() {
  std::string body = std::move(body_);
  body_.clear();
  headerHave_ = 0;
  inBody_ = false;
  bodySize_ = 0;
  return body;
}

// ---- descriptor I/O ----

namespace {

using Deadline = std::optional<base::Clock::time_point>;

// Waits until fd is ready for `events`, ctx ends or the deadline passes. Readiness includes error
// and hang-up conditions, which the following read or write then reports.
Status waitReady(const base::Context& ctx, int fd, short events, const Deadline& deadline, const char* op) {
  for (;;) {
    if (ctx.done()) return fail(ctx.errOrCanceled());
    int timeoutMs = -1;
    if (deadline) {
      auto now = base::Clock::now();
      if (now >= *deadline) return fail(std::string(op) + ": i/o timeout");
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd fds[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("poll", "", errno));
    }
    if (fds[1].revents != 0) continue;  // the context ended: reported at the top
    if (fds[0].revents != 0) return {};
  }
}

// One read or write attempt that never blocks on a socket; other descriptors fall back to
// read/write after a poll said they are ready. Returns -1 with errno set on failure.
ssize_t readOnce(int fd, char* buf, size_t n, bool& socket) {
  if (socket) {
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r >= 0 || errno != ENOTSOCK) return r;
    socket = false;
  }
  return ::read(fd, buf, n);
}

ssize_t writeOnce(int fd, const char* buf, size_t n, bool& socket) {
  if (socket) {
    ssize_t r = ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0 || errno != ENOTSOCK) return r;
    socket = false;
  }
  return ::write(fd, buf, n);
}

Status writeFull(const base::Context& ctx, int fd, std::string_view data, const Deadline& deadline,
                 bool& socket) {
  size_t put = 0;
  while (put < data.size()) {
    TOVREL_TRYV(waitReady(ctx, fd, POLLOUT, deadline, "write"));
    ssize_t r = writeOnce(fd, data.data() + put, data.size() - put, socket);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(Error::fromErrno("write", "", errno));
    }
    put += static_cast<size_t>(r);
  }
  return {};
}

base::Result<std::string> readFrameBody(const base::Context& ctx, int fd, const Deadline& deadline) {
  bool socket = true;
  ControlFrameDecoder decoder;
  char piece[64 * 1024];
  while (!decoder.complete()) {
    const size_t want = std::min(sizeof piece, decoder.wanted());
    TOVREL_TRYV(waitReady(ctx, fd, POLLIN, deadline, "read"));
    ssize_t r = readOnce(fd, piece, want, socket);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(Error::fromErrno("read", "", errno));
    }
    // As reading the length field and then the body each whole would say.
    if (r == 0) return fail(decoder.partEmpty() ? "EOF" : "unexpected EOF");
    TOVREL_TRYV(decoder.feed(std::string_view(piece, static_cast<size_t>(r))));
  }
  return decoder.take();
}

template <class Record>
Status readFrame(const base::Context& ctx, int fd, Record& out, const Deadline& deadline) {
  const std::string body = TOVREL_TRY(readFrameBody(ctx, fd, deadline));
  return decodeControlFrame(body, out);
}

template <class Record>
Status writeRecord(const base::Context& ctx, int fd, const Record& value, const Deadline& deadline) {
  const OJson encoded = TOVREL_TRY(value.toJson());
  return WriteControlFrame(ctx, fd, encoded, deadline);
}

}  // namespace

Status ReadControlFrame(const base::Context& ctx, int fd, ControlRequest& out, Deadline deadline) {
  return readFrame(ctx, fd, out, deadline);
}
Status ReadControlFrame(const base::Context& ctx, int fd, ControlResponse& out, Deadline deadline) {
  return readFrame(ctx, fd, out, deadline);
}
Status ReadControlFrame(const base::Context& ctx, int fd, ControlEvent& out, Deadline deadline) {
  return readFrame(ctx, fd, out, deadline);
}

Status WriteControlFrame(const base::Context& ctx, int fd, const OJson& value, Deadline deadline) {
  const std::string frame = TOVREL_TRY(encodeControlFrame(json::dump(value)));
  bool socket = true;
  return writeFull(ctx, fd, frame, deadline, socket);
}

Status WriteControlFrame(const base::Context& ctx, int fd, const ControlRequest& value, Deadline deadline) {
  return writeRecord(ctx, fd, value, deadline);
}
Status WriteControlFrame(const base::Context& ctx, int fd, const ControlResponse& value, Deadline deadline) {
  return writeRecord(ctx, fd, value, deadline);
}
Status WriteControlFrame(const base::Context& ctx, int fd, const ControlEvent& value, Deadline deadline) {
  return writeRecord(ctx, fd, value, deadline);
}

}  // namespace tovrel::provider
