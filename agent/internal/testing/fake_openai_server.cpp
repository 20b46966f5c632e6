/*
 * Answers health, model-list, chat and completion requests from settings that a test may change
 * while the server runs. A chat request is parsed once, recorded and offered to the test's
 * handler; when that gives nothing, it passes the key check and gets the built-in answer. Chat and
 * model replies are first built whole as a FakeReply and then played out by write(), which also
 * counts those the client left early. The connection threads share options, handler and records
 * under mu_, which is released before a handler runs or a reply is sent, so a slow answer does not
 * hold up the other methods.
 */
#include "agent/internal/testing/fake_openai_server.h"

#include <algorithm>
#include <cctype>

#include "agent/internal/provider/common/engine_server.h"

namespace tovrel::testing {

namespace es = provider::engineserver;
using base::json::Json;
using base::json::OJson;

namespace {

constexpr std::string_view kNoncePrefix = "tovrel-";
constexpr size_t kNonceHexDigits = 24;
constexpr std::string_view kProbeFunction = "tovrel_capability_probe";
constexpr auto kStallLimit = std::chrono::minutes(5);

std::string dump(const OJson& v) { return base::json::dump(v); }

// The first "tovrel-" followed by 24 lower-case hex digits in the text.
std::string findNonce(const std::string& text) {
  // A prefix without 24 hex digits behind it is passed over and the search goes on one byte later:
  // in "tovrel-xyz tovrel-0123456789abcdef01234567" the first hit fails at "x" and the second is
  // returned, 7 + 24 = 31 characters.
  for (size_t at = text.find(kNoncePrefix); at != std::string::npos; at = text.find(kNoncePrefix, at + 1)) {
    const size_t digits = at + kNoncePrefix.size();
    // Ends the search instead of moving on, since a later hit would have even less text behind it.
    if (digits + kNonceHexDigits > text.size()) break;
    bool hex = true;
    for (size_t i = digits; i < digits + kNonceHexDigits && hex; ++i) {
      const char c = text[i];
      hex = std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
    }
    if (hex) return text.substr(at, kNoncePrefix.size() + kNonceHexDigits);
  }
  return "";
}

FakeChatRequest readChatRequest(const HttpServerRequest& req) {
  FakeChatRequest out;
  out.http = req;
  // With exceptions off, bad JSON yields a discarded value instead of a throw. Such a body, or one
  // that is no object, becomes null, which serveChat() later turns into a 400; the other fields
  // keep their defaults.
  out.body = Json::parse(req.body, nullptr, false);
  if (out.body.is_discarded() || !out.body.is_object()) {
    out.body = nullptr;
    return out;
  }
  const Json& b = out.body;
  // Each member is tested for presence and type before it is read, because b is const and get()
  // throws on a wrong type. A member of the wrong type therefore counts as absent.
  out.stream = b.contains("stream") && b["stream"].is_boolean() && b["stream"].get<bool>();
  out.tools = b.contains("tools") && b["tools"].is_array() && !b["tools"].empty();
  if (b.contains("response_format") && b["response_format"].is_object()) {
    const Json& f = b["response_format"];
    if (f.contains("type") && f["type"].is_string()) out.responseFormat = f["type"].get<std::string>();
  }
  if (b.contains("messages") && b["messages"].is_array() && !b["messages"].empty()) {
    const Json& last = b["messages"].back();
    // Content given as an array of parts is not searched, so the nonce stays empty for it.
    if (last.is_object() && last.contains("content") && last["content"].is_string()) {
      out.nonce = findNonce(last["content"].get<std::string>());
    }
  }
  return out;
}

void usageMember(const FakeOpenAIOptions& o, OJson& answer) {
  // usage wins when both are set, so a test that wants timings must also switch usage off.
  if (o.usage) {
    answer["usage"] = OJson{{"prompt_tokens", 12}, {"completion_tokens", 30}, {"total_tokens", 42}};
  } else if (o.timings) {
    answer["timings"] = OJson{{"prompt_n", 12}, {"predicted_n", 30}};
  }
}

std::vector<std::string> cut(const std::string& text, size_t size) {
  std::vector<std::string> parts;
  // The size is the loop's step and must be at least 1. A 31-byte nonce cut by 8 gives parts of 8,
  // 8, 8 and 7 bytes.
  for (size_t i = 0; i < text.size(); i += size) parts.push_back(text.substr(i, size));
  // Empty text still gives one empty part, so the caller sends at least one delta.
  if (parts.empty()) parts.emplace_back();
  return parts;
}

std::string toolArguments(const std::string& nonce) { return dump(OJson{{"nonce", nonce}}); }

}  // namespace

FakeReply FakeReply::body(int status, std::string contentType, std::string text) {
  FakeReply r;
  r.status = status;
  if (!contentType.empty()) r.headers.emplace_back(es::kContentTypeHeader, std::move(contentType));
  r.pieces.push_back(std::move(text));
  return r;
}

FakeReply FakeReply::events(const std::vector<std::string>& dataLines, bool done) {
  FakeReply r;
  r.headers.emplace_back(es::kContentTypeHeader, es::kEventStreamContentType);
  // The blank line ends the event. A line must hold no line break of its own, as only its start
  // gets the "data: " prefix.
  for (const std::string& line : dataLines) r.pieces.push_back("data: " + line + "\n\n");
  if (done) r.pieces.emplace_back("data: [DONE]\n\n");
  return r;
}

base::Result<std::unique_ptr<FakeOpenAIServer>> FakeOpenAIServer::create(FakeOpenAIOptions options) {
  std::unique_ptr<FakeOpenAIServer> s(new FakeOpenAIServer());
  s->options_ = std::move(options);
  HttpServerOptions http;
  // Read only here: a later setOptions() does not change whether the HTTP server keeps requests.
  http.keepRequests = s->options_.keepRequests;
  s->server_ = TOVREL_TRY(HttpServer::create(http));
  // The handlers keep this raw pointer. It stays good after the return because moving the
  // unique_ptr does not move the object.
  FakeOpenAIServer* self = s.get();
  s->server_->handle(std::string(es::kHealthPath), [](const HttpServerRequest&, HttpResponseWriter& w) {
    w.respond(200, R"({"status":"ok"})", {{"Content-Type", "application/json"}});
  });
  const std::string api(es::kAPIBasePath);
  s->server_->handle(api + std::string(es::kModelsPath),
                     [self](const HttpServerRequest& r, HttpResponseWriter& w) { self->serveModels(r, w); });
  s->server_->handle(api + std::string(es::kChatCompletionsPath),
                     [self](const HttpServerRequest& r, HttpResponseWriter& w) { self->serveChat(r, w); });
  s->server_->handle(
      api + std::string(es::kCompletionsPath),
      [self](const HttpServerRequest& r, HttpResponseWriter& w) { self->serveCompletions(r, w); });
  return s;
}

// The server has to go first. It is declared before mu_, the options and the handler, so by
// default it would be destroyed after them, while its threads could still be using them.
FakeOpenAIServer::~FakeOpenAIServer() { server_.reset(); }

std::string FakeOpenAIServer::baseURL() const { return server_->url() + std::string(es::kAPIBasePath); }
uint16_t FakeOpenAIServer::port() const { return server_->port(); }

void FakeOpenAIServer::setOptions(FakeOpenAIOptions options) {
  std::lock_guard lock(mu_);
  options_ = std::move(options);
}

void FakeOpenAIServer::setChatHandler(ChatHandler handler) {
  std::lock_guard lock(mu_);
  // Shared ownership lets serveChat() call the handler after releasing the lock, even if a test
  // replaces it meanwhile. An empty function is stored as null, which brings the built-in answer
  // back.
  handler_ = handler ? std::make_shared<const ChatHandler>(std::move(handler)) : nullptr;
}

void FakeOpenAIServer::setModelsReply(std::optional<FakeReply> reply) {
  std::lock_guard lock(mu_);
  modelsReply_ = std::move(reply);
}

std::vector<FakeChatRequest> FakeOpenAIServer::chatRequests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeOpenAIServer::chatRequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t FakeOpenAIServer::abandonedReplies() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

bool FakeOpenAIServer::waitAbandoned(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count runs from the server's creation and is not reset, so n is a total, and replies
  // abandoned before the call count too. The result is false when the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return abandoned_ >= n; });
}

void FakeOpenAIServer::noteAbandoned() {
  std::lock_guard lock(mu_);
  ++abandoned_;
  cv_.notify_all();
}

std::string FakeOpenAIServer::chatCompletionJSON(const std::string& content, const std::string& model) {
  OJson answer{
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"created", 0},
      {"model", model},
      {"choices", OJson::array({OJson{{"index", 0},
                                      {"message", OJson{{"role", "assistant"}, {"content", content}}},
                                      {"finish_reason", "stop"}}})}};
  return dump(answer);
}

std::string FakeOpenAIServer::chatChunkJSON(const std::string& deltaContent) {
  return dump(
      OJson{{"object", "chat.completion.chunk"},
            {"choices", OJson::array({OJson{{"index", 0}, {"delta", OJson{{"content", deltaContent}}}}})}});
}

bool FakeOpenAIServer::authorized(const HttpServerRequest& req, HttpResponseWriter& w) const {
  // The key is copied out so that the lock is not held while the 401 is sent.
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = options_.apiKey;
  }
  // An empty key lets each request through. On false the 401 has already been sent, and the caller
  // must return without writing.
  if (key.empty() || req.header(es::kAuthorizationHeader) == es::bearer(key)) return true;
  w.respond(401, R"({"error":{"message":"Invalid API Key","type":"authentication_error"}})",
            {{"Content-Type", "application/json"}});
  return false;
}

void FakeOpenAIServer::serveModels(const HttpServerRequest& req, HttpResponseWriter& w) {
  if (!authorized(req, w)) return;
  std::optional<FakeReply> scripted;
  OJson list{{"object", es::kListObject}, {"data", OJson::array()}};
  {
    std::lock_guard lock(mu_);
    scripted = modelsReply_;
    for (const std::string& id : options_.models) {
      list["data"].push_back(OJson{{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
    }
  }
  // A scripted list is sent only after the key check above, unlike a chat handler's reply, which
  // skips that check.
  write(scripted ? *scripted : FakeReply::json(200, dump(list)), w);
}

void FakeOpenAIServer::serveCompletions(const HttpServerRequest& req, HttpResponseWriter& w) {
  if (!authorized(req, w)) return;
  // The body only has to be a JSON object; its members do not affect the answer, and the request
  // is not added to chatRequests().
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    w.respond(400, R"({"error":{"message":"invalid JSON"}})", {{"Content-Type", "application/json"}});
    return;
  }
  OJson answer{{"object", "text_completion"},
               {"choices", OJson::array({OJson{{"index", 0}, {"text", " fake"}}})}};
  w.respond(200, dump(answer), {{"Content-Type", "application/json"}});
}

void FakeOpenAIServer::serveChat(const HttpServerRequest& req, HttpResponseWriter& w) {
  FakeChatRequest request = readChatRequest(req);
  std::shared_ptr<const ChatHandler> handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before any check, so chatRequests() also holds requests that end in a 401 or 400.
    requests_.push_back(request);
    handler = handler_;
  }
  std::optional<FakeReply> reply;
  // Called without mu_ held, so a handler may use this server's own methods, such as
  // defaultReply(), which lock it.
  if (handler) reply = (*handler)(request);
  if (reply) {
    write(*reply, w);
    return;
  }
  if (!authorized(req, w)) return;
  if (request.body.is_null()) {
    w.respond(400, R"({"error":{"message":"request body is not a JSON object"}})",
              {{"Content-Type", "application/json"}});
    return;
  }
  write(defaultReply(request), w);
}

FakeReply FakeOpenAIServer::defaultReply(const FakeChatRequest& request) const {
  FakeOpenAIOptions o;
  {
    std::lock_guard lock(mu_);
    o = options_;
  }
  // The request's model is echoed, then the first listed one, then a fixed name. The object check
  // matters because a handler may pass on a request whose body is null.
  const std::string model =
      request.body.is_object() && request.body.contains("model") && request.body["model"].is_string()
          ? request.body["model"].get<std::string>()
          : (o.models.empty() ? "fake-model" : o.models.front());
  const std::string nonce = request.nonce.empty() ? "Hello from the fake model." : request.nonce;
  const bool toolCall = request.tools && o.tools;
  std::string content = nonce;
  if (request.responseFormat == "json_object" || request.responseFormat == "json_schema") {
    // With the ability switched off, the nonce comes inside a sentence, so a client that parses
    // the content as JSON fails on it.
    const bool honoured = request.responseFormat == "json_object" ? o.jsonObject : o.jsonSchema;
    content = honoured ? dump(OJson{{"nonce", nonce}}) : "Sure! The nonce is " + nonce + ".";
  }

  // A client that asked for a stream still gets one JSON answer when streaming is off.
  if (!request.stream || !o.streaming) {
    OJson message{{"role", "assistant"}, {"content", content}};
    if (toolCall) {
      message["content"] = nullptr;
      // The arguments are a string holding JSON, not a nested object, so the outer dump escapes
      // them.
      message["tool_calls"] = OJson::array(
          {OJson{{"id", "call_fake"},
                 {"type", "function"},
                 {"function", OJson{{"name", kProbeFunction}, {"arguments", toolArguments(nonce)}}}}});
    }
    OJson answer{{"id", "chatcmpl-fake"},
                 {"object", "chat.completion"},
                 {"created", 0},
                 {"model", model},
                 {"choices", OJson::array({OJson{{"index", 0},
                                                 {"message", message},
                                                 {"finish_reason", toolCall ? "tool_calls" : "stop"}}})}};
    usageMember(o, answer);
    return FakeReply::json(200, dump(answer));
  }

  auto chunk = [&](OJson delta, OJson finish) {
    return dump(OJson{
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion.chunk"},
        {"created", 0},
        {"model", model},
        {"choices", OJson::array({OJson{
                        {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}});
  };
  std::vector<std::string> lines;
  lines.push_back(chunk(OJson{{"role", "assistant"}, {"content", ""}}, nullptr));
  if (toolCall) {
    // The call arrives in fragments: the name in two, the arguments in several.
    const std::string name(kProbeFunction);
    // The 23-character name is split at 11, into "tovrel_capa" and "bility_probe"; a client that
    // does not join the fragments sees a wrong name.
    const size_t half = name.size() / 2;
    lines.push_back(chunk(
        OJson{{"tool_calls", OJson::array({OJson{
                                 {"index", 0},
                                 {"id", "call_fake"},
                                 {"type", "function"},
                                 {"function", OJson{{"name", name.substr(0, half)}, {"arguments", ""}}}}})}},
        nullptr));
    lines.push_back(
        chunk(OJson{{"tool_calls",
                     OJson::array({OJson{{"index", 0}, {"function", OJson{{"name", name.substr(half)}}}}})}},
              nullptr));
    // These fragments carry just the index, no id or name, so the client must append them to the
    // call with index 0.
    for (const std::string& part : cut(toolArguments(nonce), o.deltaBytes)) {
      lines.push_back(
          chunk(OJson{{"tool_calls",
                       OJson::array({OJson{{"index", 0}, {"function", OJson{{"arguments", part}}}}})}},
                nullptr));
    }
  } else {
    for (const std::string& part : cut(content, o.deltaBytes))
      lines.push_back(chunk(OJson{{"content", part}}, nullptr));
  }
  // The finished chunk is parsed back so that usage or timings can be added beside its choices, in
  // the same event as the finish reason.
  OJson last = OJson::parse(chunk(OJson::object(), toolCall ? "tool_calls" : "stop"));
  usageMember(o, last);
  lines.push_back(dump(last));
  return FakeReply::events(lines);
}

void FakeOpenAIServer::write(const FakeReply& reply, HttpResponseWriter& w) {
  // A false result from the writer is taken as the client having left: the reply is counted as
  // abandoned and nothing more is sent.
  if (reply.delayBeforeHeaders.count() > 0 && !w.pause(reply.delayBeforeHeaders)) {
    noteAbandoned();
    return;
  }
  // Raw bytes replace status, headers, pieces and the after step, but the delay above still
  // applies.
  if (!reply.raw.empty()) {
    if (!w.respondRaw(reply.raw)) noteAbandoned();
    return;
  }
  if (!w.begin(reply.status, reply.headers)) {
    noteAbandoned();
    return;
  }
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    // Pauses fall between pieces only: three pieces with 100 ms wait 200 ms in total.
    if (i > 0 && reply.pauseBetweenPieces.count() > 0 && !w.pause(reply.pauseBetweenPieces)) {
      noteAbandoned();
      return;
    }
    if (!w.write(reply.pieces[i])) {
      noteAbandoned();
      return;
    }
  }
  if (reply.sharedBody) {
    const std::string_view body(*reply.sharedBody);
    // The minimum of 1 keeps the loop moving when the piece size is 0. With 64 KiB pieces, 150000
    // bytes go out as 65536, 65536 and 18928, with no pause between them.
    const size_t step = std::max<size_t>(reply.sharedPieceBytes, 1);
    for (size_t at = 0; at < body.size(); at += step) {
      if (!w.write(body.substr(at, step))) {
        noteAbandoned();
        return;
      }
    }
  }
  switch (reply.after) {
    case FakeReply::After::kEnd:
      w.end();
      break;
    case FakeReply::After::kStall:
      // The limit lets the connection's thread finish even if the client stays. Only a pause that
      // ends early counts as abandoned; the connection is cut either way.
      if (!w.pause(kStallLimit)) noteAbandoned();
      w.cut();
      break;
    case FakeReply::After::kCut:
      w.cut();
      break;
  }
}

}  // namespace tovrel::testing
