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

base::Result<protocol::DecryptedRequest> openRunRequest(const protocol::Message& message,
                                                        const protocol::PayloadPrivateKey& key,
                                                        const std::vector<std::string>& capabilities,
                                                        const RelayIdentity& identity) {
  if (!message.Request || !message.Request->EncryptedPayload) {
    return base::fail(std::string(identity.missingPayloadText));
  }
  const protocol::RunRequest& request = *message.Request;
  if (auto st = protocol::ValidateExpectedExecutionIdentity(
          request.SecurityLevel, request.ExecutionVariant, identity.securityLevel, identity.executionVariant);
      !st) {
    return base::failWrap(identity.identityPrefix, st.error());
  }
  const std::string expected = protocol::RequestAdditionalData(message.RequestID, request);
  if (expected != request.EncryptedPayload->AdditionalData) {
    return base::fail("encrypted request metadata is invalid");
  }
  auto opened = protocol::DecryptRequest(key, &*request.EncryptedPayload);
  if (!opened) return base::fail("encrypted request could not be opened");
  if (!missingRequestCapability(opened->Body.view(), capabilities).empty()) {
    return base::fail("request requires an unsupported capability");
  }
  return std::move(*opened);
}

base::Status proxyRequest(const base::Context& ctx, base::HttpClient& client, base::HttpRequest request,
                          const protocol::Message& message, std::string_view responseKey,
                          const ResponseSink& sink, const RelayIdentity& identity) {
  const protocol::RunRequest& run = *message.Request;
  // The stage's piece buffers and the tail hold answer bytes: both wipe themselves however the
  // call ends.
  TailBuffer tail(kUsageTailBytes);
  std::optional<ResponseChunkEncoder> encoder;  // made with the headers, then used by the stage only
  uint64_t sequence = 0;                        // (so is the tail, until it has finished)
  std::optional<base::Error> relayError;        // the sink's or the sealing's failure, returned as it is
  bool started = false;
  std::string contentType;

  // One piece: into the tail, then sealed in place in the stage's buffer and sent.
  SealingStage stage(kRelayPieceBytes, [&](char* piece, size_t n) -> base::Status {
    tail.Write(std::string_view(piece, n));
    if (!encoder) return base::fail("response body before its headers");  // the client calls onResponse first
    if (sink.takesLines()) {
      std::string_view line = TOVREL_TRY(encoder->sealLine(sequence, piece, n));
      TOVREL_TRYV(sink.sendLine(line));
    } else {
      TOVREL_TRYV(sink.send(TOVREL_TRY(encoder->sealMessage(sequence, piece, n))));
    }
    ++sequence;
    return {};
  });

  request.bufferSize = kRelayPieceBytes;
  request.onResponse = [&](long status, const base::HttpHeaders& headers) -> base::Status {
    started = true;
    auto st = guardCallback([&]() -> base::Status {
      contentType = base::headerValue(headers, engineserver::kContentTypeHeader);
      protocol::Message start;
      start.Type = protocol::msgtype::kResponseStart;
      start.RequestID = message.RequestID;
      start.Start = protocol::ResponseStart{status, contentType};
      TOVREL_TRYV(sink.send(start));
      // Ready before the first piece: an engine sends its headers before its first token.
      if (!encoder)
        encoder.emplace(TOVREL_TRY(ResponseChunkEncoder::create(message.RequestID, run, responseKey)));
      return {};
    });
    if (!st) relayError = st.error();
    return st;
  };
  request.onBody = [&](std::string_view data) -> base::Status {
    auto st = guardCallback([&]() -> base::Status {
      for (size_t off = 0; off < data.size(); off += kRelayPieceBytes) {
        TOVREL_TRYV(stage.put(data.substr(off, std::min(kRelayPieceBytes, data.size() - off))));
      }
      return {};
    });
    if (!st) relayError = st.error();
    return st;
  };

  auto response = client.perform(ctx, request);
  base::secureZero(request.body);
  for (auto& header : request.headers) base::secureZero(header.second);  // the API key among them
  // Pieces read before the end or a failure are all sealed and sent first.
  if (auto st = stage.finish(); !st && !relayError) relayError = st.error();
  if (relayError) return base::fail(*relayError);
  if (!response) {
    const std::string_view text = started ? identity.responseFailedText : identity.requestFailedText;
    // The text carries no cause; a call cut short by the request's context keeps that in its
    // chain, so the worker knows the request was cancelled.
    if (ctx.done()) return base::fail(base::Error::wrapWithText(std::string(text), ctx.errOrCanceled()));
    return base::fail(std::string(text));
  }

  std::optional<base::json::OJson> usage = extractBackendUsage(tail.View(), contentType);
  tail.Clear();
  protocol::Message end;
  end.Type = protocol::msgtype::kResponseEnd;
  end.RequestID = message.RequestID;
  end.End = protocol::ResponseEnd{};
  if (usage) end.End->Usage = std::move(*usage);
  return sink.send(end);
}

base::Status relayRunRequest(const base::Context& ctx, const protocol::Message& message,
                             const protocol::PayloadPrivateKey& key, RelayTarget target,
                             const ResponseSink& sink, const RelayIdentity& identity) {
  base::HttpRequest request;
  request.headers = std::move(target.headers);
  auto wipeHeaders = [&request] {
    for (auto& header : request.headers) base::secureZero(header.second);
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
  request.method = "POST";
  request.url = std::move(target.url);
  request.headers.emplace(request.headers.begin(), engineserver::kContentTypeHeader,
                          engineserver::kJSONContentType);
  request.body.assign(body->view());
  body->clear();
  return proxyRequest(ctx, *target.client, std::move(request), message, opened->ResponseKey.view(), sink,
                      identity);
}

}  // namespace tovrel::provider
