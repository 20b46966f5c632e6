// FakeOpenAIServer: an OpenAI-compatible chat server on 127.0.0.1 for tests of the executors and
// the endpoint probes. Out of the box it is a well-behaved model: it lists its models, answers
// chat completions streamed (server-sent events ending with "[DONE]") and not, echoes the probe
// nonce ("tovrel-" and 24 hex digits) it finds in the last message as plain text, as a tool call
// or as a JSON object as the request asks, and reports usage (or the engine's timings). Options
// switch single abilities off; a per-test handler scripts any answer: status, headers, pieces
// with pauses, a stall until the client leaves, a cut connection.
//
// Paths: GET /health, GET /v1/models, POST /v1/chat/completions, POST /v1/completions.
// Threads: built on HttpServer (one thread per connection). All methods are thread-safe; the
// destructor stops the server and wakes stalled answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::testing {

// A chat-completions request as the server read it.
struct FakeChatRequest {
  HttpServerRequest http;
  base::json::Json body;  // null when the body is not JSON
  bool stream = false;
  std::string nonce;           // the probe nonce of the last message, "" when none
  bool tools = false;          // a non-empty tools array
  std::string responseFormat;  // response_format.type, "" when absent
};

// One scripted answer.
struct FakeReply {
  enum class After {
    kEnd,    // the answer ends normally
    kStall,  // the connection stays open, nothing more is sent, until the client leaves
    kCut,    // the connection is closed without ending the body
  };
  int status = 200;
  base::HttpHeaders headers;        // Content-Type among them; with Content-Length the body is not chunked
  std::vector<std::string> pieces;  // written one by one
  // Written after the pieces, in pieces of sharedPieceBytes: a large body shared by many replies.
  std::shared_ptr<const std::string> sharedBody;
  size_t sharedPieceBytes = 64 * 1024;
  // Non-empty: these bytes are the whole answer, status line and all (one no server should
  // send), in place of the fields above; the connection closes after them.
  std::string raw;
  std::chrono::milliseconds delayBeforeHeaders{0};
  std::chrono::milliseconds pauseBetweenPieces{0};
  After after = After::kEnd;

  // A whole answer of one piece with this content type.
  static FakeReply body(int status, std::string contentType, std::string text);
  static FakeReply json(int status, std::string text) {
    return body(status, "application/json", std::move(text));
  }
  // "text/event-stream": one "data: <line>\n\n" piece per line, then "data: [DONE]\n\n" when done.
  static FakeReply events(const std::vector<std::string>& dataLines, bool done = true);
};

struct FakeOpenAIOptions {
  std::vector<std::string> models{"fake-model"};
  // Non-empty: requests without "Authorization: Bearer <apiKey>" get 401.
  std::string apiKey;
  bool streaming = true;   // false: streamed requests get a JSON answer
  bool tools = true;       // false: tool requests get plain text, no tool call
  bool jsonObject = true;  // false: structured requests of that type get the nonce in a sentence
  bool jsonSchema = true;
  bool usage = true;     // answers carry a usage member
  bool timings = false;  // answers carry the engine's timings {prompt_n, predicted_n} instead
  // Streamed text is cut into deltas of this many bytes.
  size_t deltaBytes = 8;
  // Keep every request for http().requests() (off: only counted, for benchmarks of many requests).
  bool keepRequests = true;
};

class FakeOpenAIServer {
 public:
  // Returns the scripted reply for a request, or nothing for the built-in answer.
  using ChatHandler = std::function<std::optional<FakeReply>(const FakeChatRequest&)>;

  static base::Result<std::unique_ptr<FakeOpenAIServer>> create(FakeOpenAIOptions options = {});
  ~FakeOpenAIServer();

  // "http://127.0.0.1:PORT/v1", the base URL the agent is given.
  std::string baseURL() const;
  uint16_t port() const;
  HttpServer& http() { return *server_; }

  void setOptions(FakeOpenAIOptions options);
  void setChatHandler(ChatHandler handler);
  // Answers GET /v1/models with this instead of the list of the options.
  void setModelsReply(std::optional<FakeReply> reply);

  // The built-in answer of a well-behaved model for a request, under the current options.
  FakeReply defaultReply(const FakeChatRequest& request) const;

  std::vector<FakeChatRequest> chatRequests() const;
  size_t chatRequestCount() const;
  // Answers that ended because the client went away before they were complete (a stall, a
  // pause or a write that found the connection closed).
  size_t abandonedReplies() const;
  bool waitAbandoned(size_t n, std::chrono::milliseconds timeout) const;

  // Canned bodies, also for scripted answers.
  static std::string chatCompletionJSON(const std::string& content, const std::string& model = "fake-model");
  static std::string chatChunkJSON(const std::string& deltaContent);

 private:
  FakeOpenAIServer() = default;
  void serveChat(const HttpServerRequest& req, HttpResponseWriter& w);
  void serveModels(const HttpServerRequest& req, HttpResponseWriter& w);
  void serveCompletions(const HttpServerRequest& req, HttpResponseWriter& w);
  bool authorized(const HttpServerRequest& req, HttpResponseWriter& w) const;
  void write(const FakeReply& reply, HttpResponseWriter& w);
  void noteAbandoned();

  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  FakeOpenAIOptions options_;                   // guarded by mu_
  std::shared_ptr<const ChatHandler> handler_;  // guarded by mu_
  std::optional<FakeReply> modelsReply_;        // guarded by mu_
  std::vector<FakeChatRequest> requests_;       // guarded by mu_
  size_t abandoned_ = 0;                        // guarded by mu_
};

}  // namespace tovrel::testing
