/*
 * Relays one encrypted chat request to an HTTP backend and streams the answer back sealed. Control
 * enters at relayRunRequest: openRunRequest checks and decrypts the message, rewriteModel puts the
 * target's model into the JSON body, and proxyRequest posts the result. On success the sink
 * receives a start message, then the answer in numbered chunks, then an end message with the
 * usage, if any was found. The outgoing body, the header values and the piece buffer are wiped on
 * failure as well as on success.
 */
#include "agent/internal/provider/engine/backend_relay.h"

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
#include "agent/internal/provider/engine/engine_server.h"
#include "agent/internal/provider/engine/response_chunk_encoder.h"
#include "agent/internal/provider/engine/usage.h"

namespace tovrel::provider {

namespace {

constexpr std::string_view kDecodeRequestPayload = "decode request payload";

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isJSONSpace(t[i])) ++i;
  return i;
}

// The scanners below run on text that has already been checked to be valid JSON.
size_t skipString(std::string_view t, size_t i) {  // i at the opening quote; returns past the closing one
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Needs i at the first character of a value. One counter serves braces and brackets, because valid
// JSON closes them in the right order. In [{"a":"]"}] the depth goes 1, 2, 1, 0; the bracket
// inside the string is jumped over by skipString and not counted.
size_t skipValue(std::string_view t, size_t i) {
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isJSONSpace(t[i])) ++i;
  return i;
}

// The value's text without white space outside its strings.
void appendCompact(std::string& out, std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    if (value[i] == '"') {
      const size_t end = skipString(value, i);
      out.append(value.substr(i, end - i));
      i = end;
    } else {
      if (!isJSONSpace(value[i])) out.push_back(value[i]);
      ++i;
    }
  }
}

std::string decodeKey(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  return base::json::Json::parse(raw).get<std::string>();
}

// The views point into the body given to rewriteModel, or at its modelKey and modelValue, so a
// Member must not outlive that call.
struct Member {
  std::string_view key;    // as written, quotes included
  std::string_view value;  // as written
};

}  // namespace

// An empty result means that nothing is missing. A body whose needs cannot be determined yields a
// non-empty word too, so a caller that tests for empty refuses it.
std::string missingRequestCapability(std::string_view body, const std::vector<std::string>& capabilities) {
  const std::set<std::string, std::less<>> offered(capabilities.begin(), capabilities.end());
  auto needed = protocol::RequiredChatCapabilities(body);
  if (!needed) return "valid_capability_request";
  for (const std::string& capability : *needed) {
    if (!offered.contains(capability)) return capability;
  }
  return "";
}

// Values are copied as text and not re-encoded, so 1.0 stays 1.0. With model x, {"model":"a",
// "n":1.0, "model":"b"} becomes {"model":"x","n":1.0}. An empty model leaves the body's own model
// in place.
base::Result<protocol::SecretBytes> rewriteModel(std::string_view body, std::string_view model) {
  // This check must come first: the scanners and the direct body[i] reads below rely on valid
  // JSON, which has at least one character that is not white space.
  if (!base::json::Json::accept(body)) return base::fail(std::string(kDecodeRequestPayload));
  size_t i = skipSpace(body, 0);
  if (body[i] == 'n') {  // null decodes as an object without members
    if (!model.empty()) return base::fail(std::string(kDecodeRequestPayload));
    return protocol::SecretBytes(std::string("null"));
  }
  if (body[i] != '{') return base::fail(std::string(kDecodeRequestPayload));

  // Members in their first position; a repeated key keeps its last value, as a decoder would.
  std::vector<Member> members;
  // Maps a decoded key to its position in members.
  std::unordered_map<std::string, size_t> index;
  i = skipSpace(body, i + 1);
  while (i < body.size() && body[i] != '}') {
    const size_t keyEnd = skipString(body, i);
    Member m{body.substr(i, keyEnd - i), {}};
    i = skipSpace(body, skipSpace(body, keyEnd) + 1);  // past the colon
    const size_t valueEnd = skipValue(body, i);
    m.value = body.substr(i, valueEnd - i);
    // members.size() is the position a new member will take. For a repeated key try_emplace leaves
    // the entry alone, and only the value at the old position is replaced.
    auto [it, fresh] = index.try_emplace(decodeKey(m.key), members.size());
    if (fresh) {
      members.push_back(m);
    } else {
      members[it->second].value = m.value;
    }
    i = skipSpace(body, valueEnd);
    if (i < body.size() && body[i] == ',') i = skipSpace(body, i + 1);
  }

  // Declared outside the branch because members holds a view of it until the output is built.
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
  // The slack covers an appended model member, whose comma, quoted key and colon take 9 bytes. The
  // string therefore does not grow while it is filled, which would leave plaintext behind in a
  // freed buffer.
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

// The checks that need no plaintext run first; the capability check comes last because it reads
// the decrypted body.
base::Result<protocol::DecryptedRequest> openRunRequest(const protocol::Message& message,
                                                        const protocol::PayloadPrivateKey& key,
                                                        const std::vector<std::string>& capabilities,
                                                        const RelayIdentity& identity) {
  if (!message.Request || !message.Request->EncryptedPayload) {
    return base::fail(std::string(identity.missingPayloadText));
  }
  const protocol::RunRequest& request = *message.Request;
  if (auto st = protocol::ValidateExpectedExecutionIdentity(request.SecurityLevel, request.ExecutionVariant,
                                                            identity.securityLevel, identity.executionVariant);
      !st) {
    return base::failWrap(identity.identityPrefix, st.error());
  }
  // The metadata is rebuilt from this message's own ID and request fields. A payload that carries
  // different metadata is refused before the private key is used.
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

// Needs message.Request to be set, which openRunRequest has checked for relayRunRequest.
base::Status proxyRequest(const base::Context& ctx, base::HttpClient& client, base::HttpRequest request,
                          const protocol::Message& message, std::string_view responseKey, const ResponseSink& sink,
                          const RelayIdentity& identity) {
  const protocol::RunRequest& run = *message.Request;
  // The piece buffer and the tail hold answer bytes: both are wiped however the call ends.
  auto piece = std::make_unique<char[]>(kRelayPieceBytes);
  tailBuffer tail(kUsageTailBytes);
  // Declared after piece, so it is destroyed first and wipes the buffer while that memory is still
  // owned.
  struct Wipe {
    char* p;
    ~Wipe() { base::secureZero(p, kRelayPieceBytes); }
  } wipePiece{piece.get()};

  // Created with the first chunk and then kept, so one encoder seals the whole answer.
  std::optional<ResponseChunkEncoder> encoder;
  std::optional<base::Error> relayError;  // the sink's or the sealing's failure, returned as it is
  bool started = false;
  std::string contentType;
  uint64_t sequence = 0;

  auto sendChunk = [&](std::string_view bytes) -> base::Status {
    if (!encoder) encoder.emplace(TOVREL_TRY(ResponseChunkEncoder::create(message.RequestID, run, responseKey)));
    if (sink.takesLines()) {
      std::string_view line = TOVREL_TRY(encoder->sealLine(sequence, bytes));
      TOVREL_TRYV(sink.sendLine(line));
    } else {
      TOVREL_TRYV(sink.send(TOVREL_TRY(encoder->sealMessage(sequence, bytes))));
    }
    // Reached only when the sink has taken the chunk, so the numbers run from 0 without gaps.
    ++sequence;
    return {};
  };

  request.bufferSize = kRelayPieceBytes;
  // The backend's status is passed on as it is; an error status is not turned into a failure here.
  request.onResponse = [&](long status, const base::HttpHeaders& headers) -> base::Status {
    started = true;
    contentType = base::headerValue(headers, engineserver::kContentTypeHeader);
    protocol::Message start;
    start.Type = protocol::msgtype::kResponseStart;
    start.RequestID = message.RequestID;
    start.Start = protocol::ResponseStart{status, contentType};
    auto st = sink.send(start);
    if (!st) relayError = st.error();
    return st;
  };
  request.onBody = [&](std::string_view data) -> base::Status {
    // Data longer than the buffer is split, and each part becomes a chunk of its own: two and a
    // half buffers give three chunks.
    for (size_t off = 0; off < data.size(); off += kRelayPieceBytes) {
      const size_t n = std::min(kRelayPieceBytes, data.size() - off);
      std::memcpy(piece.get(), data.data() + off, n);
      const std::string_view own(piece.get(), n);
      tail.Write(own);
      auto st = sendChunk(own);
      // Wiped before the status is looked at, so a failed send leaves no answer bytes in the
      // buffer either.
      base::secureZero(piece.get(), n);
      if (!st) {
        relayError = st.error();
        return st;
      }
    }
    return {};
  };

  auto response = client.perform(ctx, request);
  // Done before the outcome is examined, so both the success and the failure path are covered.
  base::secureZero(request.body);
  for (auto& header : request.headers) base::secureZero(header.second);  // the API key among them
  if (!response) {
    // A failure stored by a callback goes first; otherwise a broken sink would be reported as a
    // backend failure.
    if (relayError) return base::fail(*relayError);
    const std::string_view text = started ? identity.responseFailedText : identity.requestFailedText;
    // The text carries no cause; a call cut short by the request's context keeps that in its
    // chain, so the worker knows the request was cancelled.
    if (ctx.done()) return base::fail(base::Error::wrapWithText(std::string(text), ctx.errOrCanceled()));
    return base::fail(std::string(text));
  }

  std::string kept = tail.Bytes();
  tail.Clear();
  std::optional<base::json::OJson> usage = extractBackendUsage(kept, contentType);
  base::secureZero(kept);
  protocol::Message end;
  end.Type = protocol::msgtype::kResponseEnd;
  end.RequestID = message.RequestID;
  end.End = protocol::ResponseEnd{};
  if (usage) end.End->Usage = std::move(*usage);
  return sink.send(end);
}

base::Status relayRunRequest(const base::Context& ctx, const protocol::Message& message,
                             const protocol::PayloadPrivateKey& key, RelayTarget target, const ResponseSink& sink,
                             const RelayIdentity& identity) {
  base::HttpRequest request;
  request.headers = std::move(target.headers);
  // For the early returns only; once proxyRequest owns the request, it wipes the headers itself.
  auto wipeHeaders = [&request] {
    for (auto& header : request.headers) base::secureZero(header.second);
  };
  auto opened = openRunRequest(message, key, *target.capabilities, identity);
  if (!opened) {
    wipeHeaders();
    return base::fail(opened.error());
  }
  auto body = rewriteModel(opened->Body.view(), target.model);
  // Cleared before the result is checked, so a failed rewrite drops the decrypted body as well.
  opened->Body.clear();
  if (!body) {
    wipeHeaders();
    return base::fail(body.error());
  }
  request.method = "POST";
  request.url = std::move(target.url);
  request.headers.emplace(request.headers.begin(), engineserver::kContentTypeHeader, engineserver::kJSONContentType);
  request.body.assign(body->view());
  body->clear();
  // opened stays alive until this call returns, which keeps the view of its response key valid.
  return proxyRequest(ctx, *target.client, std::move(request), message, opened->ResponseKey.view(), sink, identity);
}

}  // namespace tovrel::provider
