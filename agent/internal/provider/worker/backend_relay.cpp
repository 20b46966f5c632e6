#include "agent/internal/provider/worker/backend_relay.h"

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/json.h"
#include "agent/internal/protocol/additional_data.h"
#include "agent/internal/protocol/chat_capabilities.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/engine_server.h"
#include "agent/internal/provider/worker/json_scan.h"
#include "agent/internal/provider/worker/response_chunk_encoder.h"
#include "agent/internal/provider/worker/sealing_stage.h"
#include "agent/internal/provider/worker/usage.h"

namespace tovrel::provider {

namespace {

constexpr std::string_view kDecodeRequestPayload = "decode request payload";

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The value's text (valid JSON) without white space outside its strings.
void appendCompact(std::string& out, std::string_view value) {
  bool inString = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(value[++i]);
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
      out.push_back(c);
    } else if (!isJSONSpace(c)) {
      out.push_back(c);
    }
  }
}

struct Member {
  std::string_view key;    // as written, quotes included
  std::string_view value;  // as written
};

}  // namespace

std::string missingRequestCapability(std::string_view body, const std::vector<std::string>& capabilities) {
  const std::set<std::string, std::less<>> offered(capabilities.begin(), capabilities.end());
  auto needed = protocol::RequiredChatCapabilities(body);
  if (!needed) return "valid_capability_request";
  for (const std::string& capability : *needed) {
    if (!offered.contains(capability)) return capability;
  }
  return "";
}

base::Result<protocol::SecretBytes> rewriteModel(std::string_view body, std::string_view model) {
  auto scan = scanJSON(body);
  if (!scan) return base::fail(std::string(kDecodeRequestPayload));
  if (scan->kind == 'n') {  // null decodes as an object without members
    if (!model.empty()) return base::fail(std::string(kDecodeRequestPayload));
    return protocol::SecretBytes(std::string("null"));
  }
  if (scan->kind != '{') return base::fail(std::string(kDecodeRequestPayload));

  // Members in their first position; a repeated key keeps its last value, as a decoder would.
  std::vector<Member> members;
  std::unordered_map<std::string, size_t> index;
  for (const JSONMember& m : scan->members) {
    auto [it, fresh] = index.try_emplace(decodeJSONKey(m.key), members.size());
    if (fresh) {
      members.push_back(Member{m.key, m.value});
    } else {
      members[it->second].value = m.value;
    }
  }

  std::string modelValue;
  std::string_view modelKey = "\"model\"";
  if (!model.empty()) {
    modelValue = base::json::dump(base::json::OJson(std::string(model)));
    if (auto it = index.find("model"); it != index.end()) {
      members[it->second].value = modelValue;
    } else {
      members.push_back(Member{modelKey, modelValue});
    }
  }

  std::string out;
  out.reserve(body.size() + modelValue.size() + 16);
  out.push_back('{');
  for (size_t n = 0; n < members.size(); ++n) {
    if (n > 0) out.push_back(',');
    out.append(members[n].key);
    out.push_back(':');
    appendCompact(out, members[n].value);
  }
  out.push_back('}');
  return protocol::SecretBytes(std::move(out));
}

base::Result<protocol::DecryptedRequest> openRunRequest(protocol::Message& message,
                                                        const protocol::PayloadPrivateKey& key,
                                                        const std::vector<std::string>& capabilities,
                                                        const RelayIdentity& identity) {
  if (!message.Request || !message.Request->EncryptedPayload) {
    return base::fail(std::string(identity.missingPayloadText));
  }
  protocol::RunRequest& request = *message.Request;
  if (auto st = protocol::ValidateExpectedExecutionIdentity(
          request.SecurityLevel, request.ExecutionVariant, identity.securityLevel, identity.executionVariant);
      !st) {
    return base::failWrap(identity.identityPrefix, st.error());
  }
  const std::string expected = protocol::RequestAdditionalData(message.RequestID, request);
  if (expected != request.EncryptedPayload->AdditionalData) {
    return base::fail("encrypted request metadata is invalid");
  }
  auto opened = protocol::DecryptRequest(key, std::move(*request.EncryptedPayload));
  if (!opened) return base::fail("encrypted request could not be opened");
  if (!missingRequestCapability(opened->Body.view(), capabilities).empty()) {
    return base::fail("request requires an unsupported capability");
  }
  return std::move(*opened);
}

namespace {

// One request relayed on a loop: the engine call and the answer's pieces, sealed on the loop's
// thread as they come (or joined while the output is busy), then response_end.
class Relay final : public LoopRequest {
 public:
  Relay(base::HttpLoop& loop, const protocol::Message& message, protocol::DecryptedRequest opened,
        const ResponseSink& sink, const RelayIdentity& identity, const RelayOutput& output, LoopDone done)
      : loop_(loop),
        requestID_(message.RequestID),
        opened_(std::move(opened)),
        sink_(sink),
        identity_(identity),
        output_(output),
        done_(std::move(done)),
        tail_(kUsageTailBytes),
        stage_(kRelayPieceBytes, [this](char* piece, size_t n) { return seal(piece, n); }) {
    run_.ModelID = message.Request->ModelID;
    run_.SecurityLevel = message.Request->SecurityLevel;
    run_.ExecutionVariant = message.Request->ExecutionVariant;
  }

  ~Relay() override {
    if (id_) loop_.abort(*id_);
    wipeRequest();
  }

  base::HttpRequest& request() { return request_; }

  base::Status start(const base::HttpClientOptions& options) {
    request_.bufferSize = kRelayPieceBytes;
    request_.onResponse = [this](long status, const base::HttpHeaders& headers) {
      return guard(guardCallback([&] { return onResponse(status, headers); }));
    };
    request_.onBody = [this](std::string_view data) {
      return guard(guardCallback([&]() -> base::Status {
        for (size_t off = 0; off < data.size(); off += kRelayPieceBytes) {
          TOVREL_TRYV(put(data.substr(off, std::min(kRelayPieceBytes, data.size() - off))));
        }
        return {};
      }));
    };
    auto mayTake = [this] { return !output_.full(); };
    auto id = loop_.start(options, request_, mayTake, [this](base::Result<base::HttpResponse> r) {
      id_.reset();
      finish(r ? base::Status{} : base::Status(std::unexpected(r.error())), nullptr);
    });
    if (!id) {
      // Nothing was sent: the call failed as perform would have before the engine's headers.
      wipeRequest();
      return base::fail(std::string(identity_.requestFailedText));
    }
    id_ = *id;
    return {};
  }

  void cancel(const base::Error& cause) override {
    if (!id_ || finished_) return;
    loop_.abort(*id_);
    id_.reset();
    finish(base::fail("cancelled"), &cause);
  }

  void drained() override {
    if (finished_) return;
    if (stage_.holding() && !relayError_) {
      if (auto st = stage_.flush(); !st) {
        relayError_ = st.error();
        if (id_) loop_.abort(*id_);
        id_.reset();
        finish(base::fail(st.error()), nullptr);
        return;
      }
    }
    if (id_ && !output_.full()) loop_.resume(*id_);
  }

 private:
  base::Status guard(base::Status st) {
    if (!st) relayError_ = st.error();
    return st;
  }

  base::Status onResponse(long status, const base::HttpHeaders& headers) {
    started_ = true;
    contentType_ = base::headerValue(headers, engineserver::kContentTypeHeader);
    protocol::Message start;
    start.Type = protocol::msgtype::kResponseStart;
    start.RequestID = requestID_;
    start.Start = protocol::ResponseStart{status, contentType_};
    TOVREL_TRYV(sink_.send(start));
    // Ready before the first piece: an engine sends its headers before its first token.
    if (!encoder_)
      encoder_.emplace(
          TOVREL_TRY(ResponseChunkEncoder::create(requestID_, run_, opened_.ResponseKey.view())));
    return {};
  }

  // One piece: sealed and sent at once, or joined behind the pieces that wait while the output
  // is busy.
  base::Status put(std::string_view piece) { return stage_.put(piece, output_.busy()); }

  // One chunk: into the tail, then sealed in place in the stage's buffer and sent.
  base::Status seal(char* piece, size_t n) {
    tail_.Write(std::string_view(piece, n));
    if (!encoder_)
      return base::fail("response body before its headers");  // the client calls onResponse first
    if (sink_.takesLines()) {
      // The encoder's buffer serves the next chunk too: the line is valid for the call only.
      std::string_view line = TOVREL_TRY(encoder_->sealLine(sequence_, piece, n));
      TOVREL_TRYV(
          sink_.sendChunkLine(SharedResponse{protocol::msgtype::kResponseChunk, requestID_, {}, line}));
    } else {
      TOVREL_TRYV(sink_.send(TOVREL_TRY(encoder_->sealMessage(sequence_, piece, n))));
    }
    if (sequence_ == 0 && output_.writeNow) output_.writeNow();
    ++sequence_;
    return {};
  }

  void wipeRequest() {
    base::secureZero(request_.body);
    for (auto& header : request_.headers) base::secureZero(header.second);  // the API key among them
  }

  // The call ended (ok, failed, or cancelled with cause): what was read goes out first.
  void finish(base::Status call, const base::Error* cause) {
    if (finished_) return;
    finished_ = true;
    wipeRequest();
    // Pieces read before the end or a failure are all sealed and sent first (after a failure
    // the stage seals nothing more, and wipes what it holds).
    if (!relayError_) {
      if (auto st = stage_.finish(); !st) relayError_ = st.error();
    }
    LoopDone done = std::move(done_);
    if (relayError_) return done(base::fail(*relayError_));
    if (!call) {
      const std::string_view text = started_ ? identity_.responseFailedText : identity_.requestFailedText;
      // The text carries no cause; a call cut short by the request's cancellation keeps that in
      // its chain, so the worker knows the request was cancelled.
      if (cause != nullptr) return done(base::fail(base::Error::wrapWithText(std::string(text), *cause)));
      return done(base::fail(std::string(text)));
    }
    std::optional<base::json::OJson> usage = extractBackendUsage(tail_.View(), contentType_);
    tail_.Clear();
    protocol::Message end;
    end.Type = protocol::msgtype::kResponseEnd;
    end.RequestID = requestID_;
    end.End = protocol::ResponseEnd{};
    if (usage) end.End->Usage = std::move(*usage);
    done(sink_.send(end));
  }

  base::HttpLoop& loop_;
  std::string requestID_;
  protocol::RunRequest run_;  // the fields the chunks' additional data names, no payload
  protocol::DecryptedRequest opened_;
  ResponseSink sink_;
  const RelayIdentity& identity_;
  const RelayOutput& output_;
  LoopDone done_;
  base::HttpRequest request_;
  std::optional<base::HttpLoop::Id> id_;  // while the engine call runs
  // The tail and the stage's buffer hold answer bytes: both are wiped however the request ends.
  TailBuffer tail_;
  std::optional<ResponseChunkEncoder> encoder_;
  uint64_t sequence_ = 0;
  std::optional<base::Error> relayError_;  // the sink's or the sealing's failure, returned as it is
  bool started_ = false;
  bool finished_ = false;
  std::string contentType_;
  SealingStage stage_;  // last: its seal function uses the members above
};

}  // namespace

base::Result<std::unique_ptr<LoopRequest>> startRelay(base::HttpLoop& loop, protocol::Message message,
                                                      const protocol::PayloadPrivateKey& key,
                                                      RelayTarget target, const ResponseSink& sink,
                                                      const RelayIdentity& identity,
                                                      const RelayOutput& output, LoopDone done) {
  auto wipeHeaders = [&target] {
    for (auto& header : target.headers) base::secureZero(header.second);
  };
  auto opened = openRunRequest(message, key, *target.capabilities, identity);
  if (!opened) {
    wipeHeaders();
    return base::fail(opened.error());
  }
  auto body = rewriteModel(opened->Body.view(), target.model);
  opened->Body.clear();
  if (!body) {
    wipeHeaders();
    return base::fail(body.error());
  }
  auto relay =
      std::make_unique<Relay>(loop, message, std::move(*opened), sink, identity, output, std::move(done));
  base::HttpRequest& request = relay->request();
  request.headers = std::move(target.headers);
  request.method = "POST";
  request.url = std::move(target.url);
  request.headers.emplace(request.headers.begin(), engineserver::kContentTypeHeader,
                          engineserver::kJSONContentType);
  request.body = body->release();  // wiped with the request
  TOVREL_TRYV(relay->start(target.client->options()));
  return std::unique_ptr<LoopRequest>(std::move(relay));
}

}  // namespace tovrel::provider
