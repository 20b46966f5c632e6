/*
 * Sends real chat requests to an OpenAI-compatible server and accepts an answer when it carries
 * back a random nonce made for that one request. Each probe builds a JSON body and passes it
 * through exchange(), which gives the headers to a check and the body pieces either to a bounded
 * collector or to an SSEProbeReader. A streamed answer can be judged only after finish() has run,
 * since the last line may still be waiting in the reader. ProbeConnectedEndpoint() runs the probes
 * one after another on a shared client and settles streaming support early, because the
 * cancellation probe and the optional capabilities depend on it.
 */
#include "agent/internal/provider/worker/connected_probes.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/engine_server.h"
#include "agent/internal/provider/common/identifiers.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/worker/backend_relay.h"

namespace tovrel::provider {

namespace es = engineserver;
using base::json::Json;
using base::json::OJson;

// Serves both the chat and the structured-output streams. SSEProbeReader keeps a reference to its
// texts, so they have to outlive the reader, as these namespace-scope constants do.
const SSEProbeTexts kSSEContentTexts{
    .nonSSELine = "streaming response contains a non-SSE data line",
    .invalidChunk = "streaming response contains an invalid OpenAI chunk",
    .readFailure = "read streaming response",
    .missingDone = "streaming response is missing [DONE]",
};
const SSEProbeTexts kSSEToolTexts{
    .nonSSELine = "streaming tool response contains a non-SSE data line",
    .invalidChunk = "streaming tool response contains an invalid OpenAI chunk",
    .readFailure = "read streaming tool response",
    .missingDone = "streaming tool response is missing [DONE]",
};

namespace {

// 1,048,576 bytes, the same allowance that SSEProbeReader::kMaxBytes gives a streamed answer.
constexpr size_t kMaxAnswerBytes = size_t{1024} * 1024;
// Goes out as the tool's name and as the name of the JSON schema. validToolProbeCall() compares a
// returned call with it exactly, so request and check must keep sharing this constant.
constexpr std::string_view kProbeFunction = "tovrel_capability_probe";

// ---- typed reading of answers: a missing member or null leaves the zero value, any other type
// than the expected one refuses the document ----
const Json* member(const Json* obj, std::string_view key) {
  // Accepting a null parent lets lookups be chained without checks in between. A parent of the
  // wrong type also gives nullptr, so callers test the parent's type separately.
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() || it->is_null() ? nullptr : &*it;
}
bool objectOrNull(const Json* v) { return v == nullptr || v->is_null() || v->is_object(); }
bool arrayOrNull(const Json* v) { return v == nullptr || v->is_null() || v->is_array(); }
bool stringOrNull(const Json* v) { return v == nullptr || v->is_null() || v->is_string(); }
std::string stringOf(const Json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }
const Json kEmptyArray = Json::array();
// Returns a reference, so the empty case needs an array that outlives the call; a temporary would
// dangle in the callers' range-for loops.
const Json& elements(const Json* v) { return v != nullptr && v->is_array() ? *v : kEmptyArray; }

// The choices of an answer, each an object or null; false when the shape is wrong.
bool forEachChoice(const Json& doc, const std::function<bool(const Json* choice)>& fn) {
  if (!objectOrNull(&doc)) return false;
  const Json* choices = member(&doc, "choices");
  if (!arrayOrNull(choices)) return false;
  for (const Json& c : elements(choices)) {
    if (!objectOrNull(&c) || !fn(&c)) return false;
  }
  return true;
}

// {"choices":[{"message":{"content"}}]}: the first choice's content, or nothing for a wrong shape
// or no choices.
std::optional<std::string> firstMessageContent(std::string_view answer) {
  Json doc = Json::parse(answer, nullptr, false);
  // With exceptions switched off, malformed JSON comes back as a discarded value, which has to be
  // ruled out before the document is used.
  if (doc.is_discarded()) return std::nullopt;
  std::vector<std::string> contents;
  // Walks through all choices although the first one is returned, so a malformed later choice
  // still refuses the whole answer.
  bool ok = forEachChoice(doc, [&](const Json* c) {
    const Json* message = member(c, "message");
    const Json* content = member(message, "content");
    // The message needs its own check: for {"message":"hi"} the lookup of "content" gives nullptr,
    // which stringOrNull() accepts, and the wrong shape would pass as empty content.
    if (!objectOrNull(message) || !stringOrNull(content)) return false;
    contents.push_back(stringOf(content));
    return true;
  });
  if (!ok || contents.empty()) return std::nullopt;
  return contents.front();
}

// {"choices":[{"delta":{"content"}}]}: appends the content of every choice.
bool appendDeltaContent(const Json& chunk, std::string& content) {
  return forEachChoice(chunk, [&content](const Json* c) {
    const Json* delta = member(c, "delta");
    const Json* piece = member(delta, "content");
    if (!objectOrNull(delta) || !stringOrNull(piece)) return false;
    content += stringOf(piece);
    return true;
  });
}

// Twelve random bytes become 24 hex digits, so the nonce is 31 characters long with its prefix. A
// fresh one for each probe means a canned or cached answer cannot match.
base::Result<std::string> probeNonce() {
  auto bytes = base::randomBytes(12);
  if (!bytes) return base::fail(bytes.error());
  return "tovrel-" + base::hexEncode(*bytes);
}

std::string mediaType(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  // Without a semicolon, find() gives npos and substr() keeps the whole value. "Text/Event-Stream;
  // charset=utf-8" becomes "text/event-stream".
  return base::toLowerASCII(base::trimSpace(contentType.substr(0, semi)));
}
bool isEventStream(std::string_view contentType) {
  return mediaType(contentType) == es::kEventStreamContentType;
}
bool is2xx(long status) { return status >= 200 && status <= 299; }

OJson schemaOfNonce() {
  return OJson{{"type", "object"},
               {"properties", OJson{{"nonce", OJson{{"type", "string"}}}}},
               {"required", OJson::array({"nonce"})},
               {"additionalProperties", false}};
}

// Temperature 0 asks for the least varied output, which suits an answer that is compared with an
// exact nonce. max_tokens bounds how long the model may generate.
OJson baseBody(std::string_view model, bool stream, OJson messages) {
  return OJson{{"model", std::string(model)},
               {"messages", std::move(messages)},
               {"temperature", 0},
               {"max_tokens", 512},
               {"stream", stream}};
}

OJson message(std::string_view role, std::string content) {
  return OJson{{"role", std::string(role)}, {"content", std::move(content)}};
}

// One POST or GET to the endpoint, with the answer's pieces handed on once its headers passed.
struct ProbeExchange {
  std::function<base::Status(long status, const std::string& contentType)> onHeaders;  // may refuse
  std::function<bool(std::string_view piece)> onBody;  // false: stop reading (not a failure)
};

struct ProbeOutcome {
  bool headersSeen = false;
  std::optional<base::Error> refusal;    // from onHeaders, returned as it is
  std::optional<base::Error> transport;  // before the headers: the request failed; after: the read
};

// Sorts the end of a request into separate outcomes. A refusal by a callback goes to refusal, a
// failure of the client itself to transport, and a deliberate stop by onBody sets neither, so the
// caller treats what was read as the answer.
ProbeOutcome exchange(const base::Context& ctx, base::HttpClient& client, std::string method, std::string url,
                      std::string_view apiKey, std::string body, const ProbeExchange& x) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  // Has to run before body is moved into the request below. The model listing passes an empty body
  // and so sends no content type.
  if (!body.empty()) request.headers.emplace_back(es::kContentTypeHeader, es::kJSONContentType);
  setBackendAuth(request, apiKey);
  request.body = std::move(body);
  ProbeOutcome out;
  bool stopped = false;
  request.onResponse = [&](long status, const base::HttpHeaders& headers) -> base::Status {
    // Set before the check runs, so it is true even when the headers are refused. Callers use it
    // to tell a request that failed from an answer that broke off.
    out.headersSeen = true;
    auto st = guardCallback(
        [&] { return x.onHeaders(status, base::headerValue(headers, es::kContentTypeHeader)); });
    if (!st) out.refusal = st.error();
    return st;
  };
  request.onBody = [&](std::string_view piece) -> base::Status {
    auto st = guardCallback([&]() -> base::Status {
      if (x.onBody(piece)) return {};
      // Returning a failure is how the client is made to stop reading; the flag marks that failure
      // as intended, so it is reported neither as a refusal nor as a transport error.
      stopped = true;
      return base::fail("probe stopped reading");
    });
    if (!st && !stopped) out.refusal = st.error();
    return st;
  };
  auto response = client.perform(ctx, request);
  if (!response && !out.refusal && !stopped) out.transport = response.error();
  return out;
}

// Collects an answer body up to 1 MiB; the rest is left unread.
ProbeExchange collecting(std::string& into, std::function<base::Status(long, const std::string&)> onHeaders) {
  return ProbeExchange{std::move(onHeaders), [&into](std::string_view piece) {
                         // Cannot wrap around, because each append is cut to the room left and the
                         // string never grows past the limit.
                         const size_t room = kMaxAnswerBytes - into.size();
                         into.append(piece.substr(0, room));
                         // False as soon as the limit is reached, even by an exact fit: with 576
                         // bytes of room, a piece of 575 goes on and one of 576 stops the reading.
                         return piece.size() < room;
                       }};
}

// performConnectedProbe with the reading of its answer: a non-streamed body up to 1 MiB, or a
// stream through the reader. Status and transport failures carry the capability texts.
struct CapabilityRead {
  std::string body;
  // A failure after the headers arrived. It is passed on instead of being returned at once, so
  // that SSEProbeReader::finish() can report an earlier bad line ahead of it.
  std::optional<base::Error> readError;
};
// A null stream selects the collected body; otherwise the pieces go to the reader and body stays
// empty. The caller must still check readError, and for a stream call finish(), before it trusts a
// successful result.
base::Result<CapabilityRead> performConnectedProbe(const base::Context& ctx, base::HttpClient& client,
                                                   std::string_view baseURL, std::string_view apiKey,
                                                   const OJson& body, SSEProbeReader* stream,
                                                   std::string_view notEventStream) {
  CapabilityRead read;
  auto onHeaders = [&](long status, const std::string& contentType) -> base::Status {
    if (!is2xx(status))
      return base::fail("backend capability request returned HTTP " + std::to_string(status));
    if (stream != nullptr && !isEventStream(contentType)) return base::fail(std::string(notEventStream));
    return {};
  };
  ProbeExchange x = collecting(read.body, onHeaders);
  // Replaces the collector's onBody and keeps its onHeaders, so status and content type are
  // checked the same way in both modes.
  if (stream != nullptr) x.onBody = [stream](std::string_view piece) { return stream->feed(piece); };
  ProbeOutcome out =
      exchange(ctx, client, "POST", std::string(baseURL) + std::string(es::kChatCompletionsPath), apiKey,
               base::json::dump(body), x);
  if (out.refusal) return base::fail(*out.refusal);
  if (out.transport && !out.headersSeen) return base::fail("backend capability request failed");
  read.readError = out.transport;
  return read;
}

// Whether the content is one JSON object whose nonce is the nonce.
bool validStructuredContent(std::string_view content, std::string_view nonce) {
  Json doc = Json::parse(content, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto it = doc.find("nonce");
  return it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == nonce;
}

}  // namespace

void setBackendAuth(base::HttpRequest& request, std::string_view apiKey) {
  if (base::trimSpace(apiKey).empty()) return;
  request.headers.emplace_back(es::kAuthorizationHeader, es::bearer(apiKey));
}

// ---- streamed answers ----

bool SSEProbeReader::feed(std::string_view bytes) {
  if (error_ || tooLong_) return false;
  // total_ never exceeds kMaxBytes, because each piece is cut to this room before it is counted,
  // so the subtraction cannot wrap.
  const size_t room = kMaxBytes - total_;
  const bool atLimit = bytes.size() >= room;
  if (atLimit) bytes = bytes.substr(0, room);
  total_ += bytes.size();
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      // A line as long as the whole allowance can never end inside it.
      if (pending_.size() >= kMaxBytes) {
        tooLong_ = true;
        return false;
      }
      break;
    }
    std::string_view whole = bytes.substr(0, nl);
    if (!pending_.empty()) {
      pending_.append(whole);
      // From here whole may view pending_ itself, so pending_ must not be cleared until line() has
      // returned.
      whole = pending_;
    }
    auto st = line(whole);
    pending_.clear();
    if (!st) {
      error_ = st.error();
      return false;
    }
    bytes.remove_prefix(nl + 1);
  }
  // The lines that fitted within the limit have been handled by now; false just asks for no more
  // pieces.
  return !atLimit;
}

base::Status SSEProbeReader::line(std::string_view raw) {
  // Trimming also removes the carriage return of a CRLF line ending, which the split at the
  // newline leaves behind.
  const std::string text = base::trimSpace(raw);
  if (text.empty() || text.front() == ':') return {};
  if (!base::hasPrefix(text, es::kSSEDataPrefix)) return base::fail(std::string(texts_.nonSSELine));
  const std::string data = base::trimSpace(std::string_view(text).substr(es::kSSEDataPrefix.size()));
  if (data == es::kSSEDone) {
    // Remembered for finish(). Reading goes on after the marker, so a bad line behind it still
    // fails the answer.
    done_ = true;
    return {};
  }
  Json chunk = data.empty() ? Json(Json::value_t::discarded) : Json::parse(data, nullptr, false);
  // "data:" with nothing after it, unparsable JSON and a chunk that the callback refuses all end
  // in the same error text.
  if (chunk.is_discarded() || !onChunk_(chunk)) return base::fail(std::string(texts_.invalidChunk));
  return {};
}

// The order of these checks decides which error is reported. The unfinished last line is read
// before the read failure is considered, and it may itself be the "[DONE]" that the final check
// needs or add content through onChunk_.
base::Status SSEProbeReader::finish(const std::optional<base::Error>& readError) {
  if (error_) return base::fail(*error_);
  if (tooLong_) return base::failWrap(texts_.readFailure, base::Error("token too long"));
  if (!pending_.empty()) {
    std::string last = std::move(pending_);
    pending_.clear();
    TOVREL_TRYV(line(last));
  }
  if (readError) return base::failWrap(texts_.readFailure, *readError);
  if (!done_) return base::fail(std::string(texts_.missingDone));
  return {};
}

// ---- acceptance tests ----

bool validToolProbeCall(std::string_view type, std::string_view name, std::string_view arguments,
                        std::string_view nonce) {
  // A type that is missing or null arrives here as an empty string, through stringOf(), and is let
  // through.
  if (!type.empty() && type != "function") return false;
  if (name != kProbeFunction) return false;
  return validStructuredContent(arguments, nonce);
}

namespace {

// {"type","function":{"name","arguments"}} of one call; false for a wrong shape.
bool readToolCall(const Json& call, std::string& type, std::string& name, std::string& arguments) {
  if (!objectOrNull(&call)) return false;
  const Json* t = member(&call, "type");
  const Json* fn = member(&call, "function");
  const Json* n = member(fn, "name");
  const Json* a = member(fn, "arguments");
  if (!stringOrNull(t) || !objectOrNull(fn) || !stringOrNull(n) || !stringOrNull(a)) return false;
  type = stringOf(t);
  name = stringOf(n);
  arguments = stringOf(a);
  return true;
}

}  // namespace

base::Status validateToolProbe(std::string_view answer, std::string_view nonce) {
  Json doc = Json::parse(answer, nullptr, false);
  bool valid = false;
  size_t choices = 0;
  // Goes on after a valid call has been found, so a malformed call or choice further on still
  // refuses the answer.
  const bool shaped = !doc.is_discarded() && forEachChoice(doc, [&](const Json* c) {
    ++choices;
    const Json* message = member(c, "message");
    const Json* calls = member(message, "tool_calls");
    if (!stringOrNull(member(c, "finish_reason")) || !objectOrNull(message) || !arrayOrNull(calls))
      return false;
    for (const Json& call : elements(calls)) {
      std::string type, name, arguments;
      if (!readToolCall(call, type, name, arguments)) return false;
      valid = valid || validToolProbeCall(type, name, arguments, nonce);
    }
    return true;
  });
  // An answer without choices counts as a wrong shape, while choices without a matching call give
  // the second error.
  if (!shaped || choices == 0) return base::fail("backend tool response has an invalid OpenAI shape");
  if (!valid) return base::fail("backend did not return the required tool call");
  return {};
}

namespace {

// A streamed tool call gathered from its fragments.
struct GatheredCall {
  std::string type;
  std::string name;
  std::string arguments;
};

// Joins the fragments of a call by their index. With index 0 and arguments {"non followed by index
// 0 and ce":"x"}, the entry ends up with {"nonce":"x"}, which can be parsed only once the stream
// is over.
bool gatherToolFragments(const Json& chunk, std::map<int64_t, GatheredCall>& calls) {
  return forEachChoice(chunk, [&](const Json* c) {
    const Json* delta = member(c, "delta");
    const Json* fragments = member(delta, "tool_calls");
    if (!objectOrNull(delta) || !arrayOrNull(fragments)) return false;
    for (const Json& f : elements(fragments)) {
      std::string type, name, arguments;
      if (!readToolCall(f, type, name, arguments)) return false;
      const Json* index = member(&f, "index");
      if (index != nullptr && !index->is_number_integer()) return false;
      // A fragment without an index belongs to call 0. The lookup creates the entry when its first
      // fragment arrives.
      GatheredCall& call = calls[index != nullptr ? index->get<int64_t>() : 0];
      // The type is replaced rather than appended, so a server that repeats "function" in each
      // fragment does not end up with "functionfunction".
      if (!type.empty()) call.type = type;
      call.name += name;
      call.arguments += arguments;
    }
    return true;
  });
}

}  // namespace

// ---- the probes ----

base::Status probeConnectedChat(const base::Context& ctx, base::HttpClient& client, std::string_view baseURL,
                                std::string_view apiKey, std::string_view model, bool stream) {
  const std::string nonce = TOVREL_TRY(probeNonce());
  OJson body =
      baseBody(model, stream,
               OJson::array({message("system",
                                     "Return only the exact ASCII text requested by the user. Do not add "
                                     "quotes, punctuation, explanation, or formatting."),
                             message("user", "Return exactly this text: " + nonce)}));
  std::string content;
  SSEProbeReader reader(kSSEContentTexts,
                        [&content](const Json& chunk) { return appendDeltaContent(chunk, content); });
  std::string answer;
  ProbeExchange x = collecting(answer, [stream](long status, const std::string& contentType) -> base::Status {
    if (!is2xx(status)) return base::fail("backend chat returned HTTP " + std::to_string(status));
    if (stream && !isEventStream(contentType))
      return base::fail("streaming response is not text/event-stream");
    return {};
  });
  // The stream takes the collector's place, so answer stays empty and only the reader and content
  // are filled.
  if (stream) x.onBody = [&reader](std::string_view piece) { return reader.feed(piece); };
  ProbeOutcome out =
      exchange(ctx, client, "POST", std::string(baseURL) + std::string(es::kChatCompletionsPath), apiKey,
               base::json::dump(body), x);
  // Comes first because a refusal already holds the exact text, such as the HTTP status, and would
  // otherwise be overlooked: exchange() leaves transport empty for it.
  if (out.refusal) return base::fail(*out.refusal);
  if (out.transport && !out.headersSeen) return base::failWrap("backend chat request failed", *out.transport);
  if (stream) {
    // Must run before content is compared, since the last line may add to it. A read failure is
    // handed in so that an earlier bad line is reported first.
    TOVREL_TRYV(reader.finish(out.transport));
    if (base::trimSpace(content) != nonce)
      return base::fail("streaming response did not return the probe challenge");
    return {};
  }
  if (out.transport) return base::fail("read backend chat response");
  auto first = firstMessageContent(answer);
  if (!first) return base::fail("backend chat response has an invalid OpenAI shape");
  if (base::trimSpace(*first) != nonce)
    return base::fail("backend chat response did not return the probe challenge");
  return {};
}

base::Status probeConnectedTools(const base::Context& ctx, base::HttpClient& client, std::string_view baseURL,
                                 std::string_view apiKey, std::string_view model, bool stream) {
  const std::string nonce = TOVREL_TRY(probeNonce());
  OJson body =
      baseBody(model, stream,
               OJson::array({message("user", "Call the provided function once with nonce set to " + nonce)}));
  body["tools"] = OJson::array({OJson{{"type", "function"},
                                      {"function", OJson{{"name", kProbeFunction},
                                                         {"description", "Return the supplied nonce"},
                                                         {"parameters", schemaOfNonce()}}}}});
  // Asks the server to force a tool call, so a model that would rather answer in plain text does
  // not fail the probe by choice.
  body["tool_choice"] = "required";
  std::map<int64_t, GatheredCall> calls;
  SSEProbeReader reader(kSSEToolTexts,
                        [&calls](const Json& chunk) { return gatherToolFragments(chunk, calls); });
  CapabilityRead read =
      TOVREL_TRY(performConnectedProbe(ctx, client, baseURL, apiKey, body, stream ? &reader : nullptr,
                                       "streaming tool response is not text/event-stream"));
  if (!stream) {
    if (read.readError) return base::fail("read backend tool response");
    return validateToolProbe(read.body, nonce);
  }
  TOVREL_TRYV(reader.finish(read.readError));
  // One matching call is enough; further calls, or calls with other arguments, do not spoil the
  // result.
  for (const auto& [index, call] : calls) {
    if (validToolProbeCall(call.type, call.name, call.arguments, nonce)) return {};
  }
  return base::fail("backend did not stream the required tool call");
}

base::Status probeConnectedStructuredOutput(const base::Context& ctx, base::HttpClient& client,
                                            std::string_view baseURL, std::string_view apiKey,
                                            std::string_view model, std::string_view format, bool stream) {
  const std::string nonce = TOVREL_TRY(probeNonce());
  OJson body = baseBody(
      model, stream,
      OJson::array({message("system", "Return one JSON object with exactly one string field named nonce."),
                    message("user", "Set nonce to exactly " + nonce)}));
  OJson responseFormat{{"type", std::string(format)}};
  // "json_object" sends just the type, so the system message alone describes the wanted shape;
  // "json_schema" also sends the schema with strict set.
  if (format == "json_schema") {
    responseFormat["json_schema"] =
        OJson{{"name", kProbeFunction}, {"strict", true}, {"schema", schemaOfNonce()}};
  }
  body["response_format"] = std::move(responseFormat);
  std::string content;
  SSEProbeReader reader(kSSEContentTexts,
                        [&content](const Json& chunk) { return appendDeltaContent(chunk, content); });
  CapabilityRead read =
      TOVREL_TRY(performConnectedProbe(ctx, client, baseURL, apiKey, body, stream ? &reader : nullptr,
                                       "streaming structured response is not text/event-stream"));
  if (stream) {
    TOVREL_TRYV(reader.finish(read.readError));
  } else {
    if (read.readError) return base::fail("read backend structured response");
    auto first = firstMessageContent(read.body);
    if (!first) return base::fail("backend structured response has an invalid OpenAI shape");
    content = std::move(*first);
  }
  // Both modes meet here, with content filled by the stream's chunks or taken from the first
  // choice.
  if (!validStructuredContent(content, nonce))
    return base::fail("backend did not return valid structured output");
  return {};
}

base::Status probeConnectedCancellation(const base::Context& ctx,
                                        const std::shared_ptr<base::HttpClient>& client,
                                        std::string_view baseURL, std::string_view apiKey,
                                        std::string_view model, bool stream,
                                        const CancellationProbeLimits& limits) {
  // Shared by this function, the task and the caller's callback through a shared_ptr, so it stays
  // alive for a task that is left behind after this function returns.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> result;  // guarded by mu
    bool callerDone = false;             // guarded by mu
  };
  auto slot = std::make_shared<Slot>();
  auto [child, cancel] = base::Context::withCancel(ctx);
  // The task may outlive this call, so it owns copies of the strings and a share of the client;
  // capturing the string_views would leave it with dangling text.
  std::thread task([slot, child = child, client, base = std::string(baseURL), key = std::string(apiKey),
                    model = std::string(model), stream] {
    base::Status result =
        guardCallback([&] { return probeConnectedChat(child, *client, base, key, model, stream); });
    std::lock_guard lock(slot->mu);
    slot->result = std::move(result);
    slot->cv.notify_all();
  });
  // Registered before this function takes mu, because the callback locks mu itself.
  base::DoneCallback callerEnded = ctx.onDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->callerDone = true;
    slot->cv.notify_all();
  });

  std::unique_lock lock(slot->mu);
  // Call with the lock held. It is released before the join because a task that has not finished
  // needs mu to store its result, and joining under the lock would deadlock. Each return goes
  // through here or through detach(), since destroying a joinable thread terminates the process.
  auto finish = [&](base::Status status) {
    lock.unlock();
    cancel();
    task.join();  // the request ends once its context is cancelled
    return status;
  };
  // Waits for a result alone. A caller that ends during this time is noticed by the second wait,
  // whose condition includes callerDone.
  if (slot->cv.wait_for(lock, limits.answerWithin, [&] { return slot->result.has_value(); })) {
    return finish(*slot->result);
  }
  // Released so that the task can store its result while the cancellation runs. A result stored
  // before the lock is taken again is not missed, as wait_for() tests its condition before it
  // sleeps.
  lock.unlock();
  cancel();
  lock.lock();
  slot->cv.wait_for(lock, limits.stopWithin, [&] { return slot->result.has_value() || slot->callerDone; });
  if (slot->result) {
    base::Status result = *slot->result;
    // A success that beat the cancellation and an error recognised as the end of a context both
    // pass. Another error, such as an HTTP 500 that came after answerWithin, is returned as it is.
    if (!result && !result.error().isContextEnd()) return finish(result);
    return finish({});
  }
  // The caller gave up before the request ended, so its own error is returned and the backend is
  // not blamed for failing to stop.
  if (slot->callerDone) return finish(base::fail(ctx.errOrCanceled()));
  // The request did not end: leave its task behind, holding only what it owns.
  lock.unlock();
  task.detach();
  return base::fail("backend request did not stop after cancellation");
}

base::Result<std::vector<std::string>> discoverConnectedModels(const base::Context& ctx,
                                                               base::HttpClient& client,
                                                               std::string_view baseURL,
                                                               std::string_view apiKey) {
  std::string answer;
  long status = 0;
  ProbeExchange x = collecting(answer, [&status](long s, const std::string&) -> base::Status {
    // Accepts any status here and judges it after the exchange, so a status outside 200 to 299 and
    // a broken read share one error text.
    status = s;
    return {};
  });
  ProbeOutcome out = exchange(ctx, client, "GET",
                              base::trimRight(baseURL, "/") + std::string(es::kModelsPath), apiKey, "", x);
  if (out.transport && !out.headersSeen) return base::fail("backend models request failed");
  if (out.transport || !is2xx(status))
    return base::fail("backend models request returned an invalid response");
  return parseOpenAIModelList(answer);
}

base::Result<ConnectedEndpointProbe> ProbeConnectedEndpoint(const base::Context& ctx,
                                                            std::string_view baseURL, std::string_view apiKey,
                                                            std::string_view model,
                                                            const CancellationProbeLimits& cancellation) {
  base::Url url = TOVREL_TRY(validateLoopbackBackendURL(baseURL));
  // The paths appended later begin with a slash, so a base ending in "/v1/" is cut to "/v1" to
  // avoid a double one.
  const std::string base = base::trimRight(url.toString(), "/");
  std::shared_ptr<base::HttpClient> client = loopbackInferenceHTTPClient();

  ConnectedEndpointProbe probe;
  auto listed = discoverConnectedModels(ctx, *client, base, apiKey);
  if (!listed) {
    // Without a list and without a given model there is nothing to probe. With a given model the
    // failed listing is tolerated, and ListedModels stays empty.
    if (model.empty()) return base::failWrap("discover backend models", listed.error());
    probe.BackendModel = model;
  } else {
    probe.ListedModels = *listed;
    if (!model.empty()) {
      // A given model is used even when the list does not contain it; the chat probe then shows
      // whether the server accepts it.
      probe.BackendModel = model;
    } else if (listed->size() == 1) {
      probe.BackendModel = listed->front();
    } else {
      return base::fail("backend exposes multiple models; select one explicitly");
    }
  }
  if (!validBackendModel(probe.BackendModel)) return base::fail("backend model is invalid");
  const std::string& m = probe.BackendModel;

  if (auto st = probeConnectedChat(ctx, *client, base, apiKey, m, false); !st) {
    return base::failWrap("backend chat probe failed", st.error());
  }
  probe.Capabilities.emplace_back("chat");
  // A failure here is not fatal and its text is dropped; the endpoint just counts as one that does
  // not stream.
  if (probeConnectedChat(ctx, *client, base, apiKey, m, true)) {
    probe.Streaming = true;
    probe.Capabilities.emplace_back("streaming");
  }
  // Uses the streamed form when the endpoint supports it, so this has to come after Streaming is
  // set. It takes the shared_ptr, not a reference, because its task may need the client after this
  // function has returned.
  if (auto st = probeConnectedCancellation(ctx, client, base, apiKey, m, probe.Streaming, cancellation);
      !st) {
    return base::failWrap("backend cancellation probe failed", st.error());
  }

  // An optional capability is granted when its plain probe passes and, for a streaming endpoint,
  // its streamed one too.
  auto optional = [&](const std::string& capability, const std::function<base::Status(bool stream)>& run) {
    if (auto st = run(false); !st) {
      probe.CapabilityFailures[capability] = st.error().text();
      return;
    }
    if (probe.Streaming) {
      if (auto st = run(true); !st) {
        // The prefix tells a failure of the streamed form from one of the plain form. Tools that
        // work plainly but not streamed are withheld from a streaming endpoint altogether.
        probe.CapabilityFailures[capability] = "streaming combination: " + st.error().text();
        return;
      }
    }
    probe.Capabilities.push_back(capability);
  };
  optional("tools", [&](bool s) { return probeConnectedTools(ctx, *client, base, apiKey, m, s); });
  // With streaming, a full run makes ten requests: the listing, two chats, the cancelled chat, and
  // two each for tools and the two formats.
  for (const char* format : {"json_object", "json_schema"}) {
    optional(format, [&](bool s) {
      return probeConnectedStructuredOutput(ctx, *client, base, apiKey, m, format, s);
    });
  }
  return probe;
}

}  // namespace tovrel::provider
