#include "agent/internal/provider/controlproto/control_protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/support_report.h"
#include "agent/internal/provider/common/loopback.h"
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

OJson PairParams::toJson() const { return OJson{{"code", Code}}; }

OJson ConfigUpdateParams::toJson() const {
  OJson o = OJson::object();
  o["expected_revision"] = ExpectedRevision;
  o["config"] = Config.toJson();
  return o;
}

OJson ModelDownloadParams::toJson() const { return OJson{{"model_key", ModelKey}}; }

OJson DiagnosticsSendParams::toJson() const {
  OJson o = OJson::object();
  o["submission_id"] = SubmissionID;
  o["text"] = Text;
  return o;
}

OJson BackendCredentialSetParams::toJson() const { return OJson{{"value", Value}}; }

OJson BackendModelsDiscoverParams::toJson() const {
  OJson o = OJson::object();
  o["base_url"] = BaseURL;
  putOmitEmpty(o, "credential_ref", CredentialRef);
  putOmitEmpty(o, "credential_value", CredentialValue);
  return o;
}

OJson BackendCredentialDeleteParams::toJson() const { return OJson{{"credential_ref", CredentialRef}}; }

// ---- params decoding ----

namespace {

constexpr std::string_view kParamsWhat = "decode control params";

Status decodeParams(std::string_view params, const char* record,
                    const std::function<void(json::ObjectReader&)>& fields) {
  return decodeStrictDocument(params, kParamsWhat, json::Trailing::kRefuseAnyText, [&](const Json& v) {
    json::ObjectReader r(v, json::Unknown::kRefuse, record);
    fields(r);
    return r.finish();
  });
}

}  // namespace

Status decodeStrictControlJSON(std::string_view params, EmptyParams&) {
  return decodeParams(params, "EmptyParams", [](json::ObjectReader&) {});
}

Status decodeStrictControlJSON(std::string_view params, PairParams& out) {
  return decodeParams(params, "PairParams", [&](json::ObjectReader& r) { r.field("code", out.Code); });
}

Status decodeStrictControlJSON(std::string_view params, ConfigUpdateParams& out) {
  return decodeParams(params, "ConfigUpdateParams", [&](json::ObjectReader& r) {
    r.field("expected_revision", out.ExpectedRevision).nested("config", [&](const Json& c) {
      return decodeNodeConfig(c, out.Config);
    });
  });
}

Status decodeStrictControlJSON(std::string_view params, ModelDownloadParams& out) {
  return decodeParams(params, "ModelDownloadParams",
                      [&](json::ObjectReader& r) { r.field("model_key", out.ModelKey); });
}

Status decodeStrictControlJSON(std::string_view params, DiagnosticsSendParams& out) {
  return decodeParams(params, "DiagnosticsSendParams", [&](json::ObjectReader& r) {
    r.field("submission_id", out.SubmissionID).field("text", out.Text);
  });
}

Status decodeStrictControlJSON(std::string_view params, BackendCredentialSetParams& out) {
  return decodeParams(params, "BackendCredentialSetParams",
                      [&](json::ObjectReader& r) { r.field("value", out.Value); });
}

Status decodeStrictControlJSON(std::string_view params, BackendModelsDiscoverParams& out) {
  return decodeParams(params, "BackendModelsDiscoverParams", [&](json::ObjectReader& r) {
    r.field("base_url", out.BaseURL)
        .field("credential_ref", out.CredentialRef)
        .field("credential_value", out.CredentialValue);
  });
}

Status decodeStrictControlJSON(std::string_view params, BackendCredentialDeleteParams& out) {
  return decodeParams(params, "BackendCredentialDeleteParams",
                      [&](json::ObjectReader& r) { r.field("credential_ref", out.CredentialRef); });
}

// ---- request validation ----

namespace {

constexpr size_t kMaxPairingCodeBytes = 2048;
constexpr size_t kMaxCredentialValueBytes = 4096;

bool isParamlessMethod(std::string_view m) {
  for (auto name : {kMethodStateGet, kMethodStateWatch, kMethodConfigGet, kMethodEngineTest,
                    kMethodModelsList, kMethodProviderStart, kMethodProviderStop, kMethodProviderRestart,
                    kMethodDiagnosticsGet, kMethodAppUpdateCheck, kMethodAppUpdatePrepare}) {
    if (m == name) return true;
  }
  return false;
}

Status validateConfigUpdate(std::string_view params) {
  ConfigUpdateParams p;
  TOVREL_TRYV(decodeStrictControlJSON(params, p));
  if (p.ExpectedRevision == 0 || p.Config.Revision != p.ExpectedRevision + 1) {
    return fail("config update has an invalid revision transition");
  }
  TOVREL_TRYV(ValidateNodeConfig(p.Config));
  for (const auto& s : p.Config.Services) {
    if (s.ContextSize > kMaxSharedContextSize) {
      return fail("context size must be at most " + std::to_string(kMaxSharedContextSize) +
                  " tokens to be shared");
    }
  }
  return {};
}

Status validateModelsDiscover(std::string_view params) {
  BackendModelsDiscoverParams p;
  TOVREL_TRYV(decodeStrictControlJSON(params, p));
  if (auto url = validateLoopbackBackendURL(p.BaseURL); !url)
    return base::failWrap("backend URL", url.error());
  if (!p.CredentialRef.empty() && !validCredentialRef(p.CredentialRef)) {
    return fail("backend credential reference is invalid");
  }
  if (p.CredentialValue.size() > kMaxCredentialValueBytes)
    return fail("backend credential value is too large");
  return {};
}

Status validateParams(std::string_view method, std::string_view params) {
  if (isParamlessMethod(method)) {
    EmptyParams p;
    return decodeStrictControlJSON(params, p);
  }
  if (method == kMethodPair) {
    PairParams p;
    TOVREL_TRYV(decodeStrictControlJSON(params, p));
    const std::string code = base::trimSpace(p.Code);
    if (code.empty() || code.size() > kMaxPairingCodeBytes) return fail("pairing code is invalid");
    return {};
  }
  if (method == kMethodConfigUpdate) return validateConfigUpdate(params);
  if (method == kMethodModelsDownload) {
    ModelDownloadParams p;
    TOVREL_TRYV(decodeStrictControlJSON(params, p));
    if (!validLocalIdentifier(p.ModelKey, 160)) return fail("model key is invalid");
    return {};
  }
  if (method == kMethodDiagnosticsSend) {
    DiagnosticsSendParams p;
    TOVREL_TRYV(decodeStrictControlJSON(params, p));
    if (!protocol::ValidSupportSubmissionID(p.SubmissionID) || !protocol::ValidSupportDiagnostic(p.Text)) {
      return fail("invalid diagnostic report");
    }
    return {};
  }
  if (method == kMethodBackendCredentialSet) {
    BackendCredentialSetParams p;
    TOVREL_TRYV(decodeStrictControlJSON(params, p));
    if (base::trimSpace(p.Value).empty() || p.Value.size() > kMaxCredentialValueBytes) {
      return fail("backend credential value is invalid");
    }
    return {};
  }
  if (method == kMethodBackendModelsDiscover) return validateModelsDiscover(params);
  if (method == kMethodBackendCredentialDelete) {
    BackendCredentialDeleteParams p;
    TOVREL_TRYV(decodeStrictControlJSON(params, p));
    if (!validCredentialRef(p.CredentialRef)) return fail("backend credential reference is invalid");
    return {};
  }
  return fail("unsupported control method " + base::quote(method));
}

}  // namespace

Status ValidateControlRequest(const ControlRequest& request) {
  if (request.Version != kControlProtocolVersion) {
    return fail("unsupported control protocol version " + std::to_string(request.Version));
  }
  if (request.Type != kControlTypeRequest)
    return fail("invalid control request type " + base::quote(request.Type));
  if (!validLocalIdentifier(request.ID, 80)) return fail("control request id is invalid");
  const std::string_view params =
      request.Params.empty() ? std::string_view("{}") : std::string_view(request.Params);
  return validateParams(request.Method, params);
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
