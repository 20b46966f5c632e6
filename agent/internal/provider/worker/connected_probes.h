// The probes of a connected endpoint, a person's own OpenAI-compatible server on loopback: its
// model list, then real chat-completions requests that must echo a fresh random nonce (plain and
// streamed, a cancelled one, a tool call, the two structured-output formats). The outcome is the
// list of capabilities the endpoint is shared with. Also the model listing the controller uses
// on its own, and the Authorization rule of every request to an endpoint.
// Functions are thread-safe; a probe runs on its caller's task (the cancellation probe adds one
// task of its own); an SSEProbeReader belongs to one answer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/base/json.h"

namespace tovrel::provider {

struct ConnectedEndpointProbe {
  std::vector<std::string> ListedModels;  // empty when the listing failed and a model was given
  std::string BackendModel;               // the model the probes used
  // "chat", then those that passed: "streaming", "tools", "json_object", "json_schema".
  std::vector<std::string> Capabilities;
  // Why "tools", "json_object" or "json_schema" was withheld.
  std::map<std::string, std::string> CapabilityFailures;
  bool Streaming = false;
};

// The two limits of the cancellation probe.
struct CancellationProbeLimits {
  std::chrono::milliseconds answerWithin{100};  // a result by then is taken as it is
  std::chrono::milliseconds stopWithin{2000};   // how long a cancelled request may take to end
};

// Lists the models, chooses one, and probes. Fails with the text of the first basic check that
// fails (URL, listing, model, plain chat, cancellation); the optional capabilities only go
// missing. Sets no overall limit: callers bound it.
base::Result<ConnectedEndpointProbe> ProbeConnectedEndpoint(const base::Context& ctx,
                                                            std::string_view baseURL, std::string_view apiKey,
                                                            std::string_view model,
                                                            const CancellationProbeLimits& cancellation = {});

// GET <base URL without trailing "/">/models, the answer read up to 1 MiB and parsed as an
// OpenAI model list.
base::Result<std::vector<std::string>> discoverConnectedModels(const base::Context& ctx,
                                                               base::HttpClient& client,
                                                               std::string_view baseURL,
                                                               std::string_view apiKey);

// Authorization "Bearer <key>" when the key is not blank; the key is sent as given.
void setBackendAuth(base::HttpRequest& request, std::string_view apiKey);

// The single probes, on a base URL already normalised.
base::Status probeConnectedChat(const base::Context& ctx, base::HttpClient& client, std::string_view baseURL,
                                std::string_view apiKey, std::string_view model, bool stream);
base::Status probeConnectedTools(const base::Context& ctx, base::HttpClient& client, std::string_view baseURL,
                                 std::string_view apiKey, std::string_view model, bool stream);
base::Status probeConnectedStructuredOutput(const base::Context& ctx, base::HttpClient& client,
                                            std::string_view baseURL, std::string_view apiKey,
                                            std::string_view model, std::string_view format, bool stream);

// A chat probe that is cancelled unless it ends within answerWithin (100 ms): a result before
// that passes or fails as it is; after it, the request must end within stopWithin (2 seconds),
// with success or with the cancellation.
base::Status probeConnectedCancellation(const base::Context& ctx,
                                        const std::shared_ptr<base::HttpClient>& client,
                                        std::string_view baseURL, std::string_view apiKey,
                                        std::string_view model, bool stream,
                                        const CancellationProbeLimits& limits = {});

// Whether one tool call is the probe's: type "" or "function", the probe function's name, and
// arguments that are a JSON object whose `nonce` is the nonce.
bool validToolProbeCall(std::string_view type, std::string_view name, std::string_view arguments,
                        std::string_view nonce);
// A non-streamed tool answer holding at least one valid probe call.
base::Status validateToolProbe(std::string_view answer, std::string_view nonce);

// The texts of one kind of streamed answer.
struct SSEProbeTexts {
  std::string_view nonSSELine;    // "... contains a non-SSE data line"
  std::string_view invalidChunk;  // "... contains an invalid OpenAI chunk"
  std::string_view readFailure;   // "read streaming ..." (wrapped: "<text>: <cause>")
  std::string_view missingDone;   // "... is missing [DONE]"
};
extern const SSEProbeTexts kSSEContentTexts;
extern const SSEProbeTexts kSSEToolTexts;

// Reads a streamed answer line by line as it arrives: blank lines and comments are skipped,
// every other line must be "data:" with "[DONE]" or one JSON chunk, which goes to onChunk (its
// failure counts as an invalid chunk). At most 1 MiB is read; what lies beyond is treated as the
// end of the stream.
class SSEProbeReader {
 public:
  static constexpr size_t kMaxBytes = size_t{1024} * 1024;
  using ChunkFunc = std::function<bool(const base::json::Json& chunk)>;

  SSEProbeReader(const SSEProbeTexts& texts, ChunkFunc onChunk)
      : texts_(texts), onChunk_(std::move(onChunk)) {}
  // False once reading should stop: a line failed or the limit was reached.
  bool feed(std::string_view bytes);
  // After the last piece: the first failure in stream order, then the read failure (if any),
  // then a missing "[DONE]".
  base::Status finish(const std::optional<base::Error>& readError);

 private:
  base::Status line(std::string_view text);
  const SSEProbeTexts& texts_;
  ChunkFunc onChunk_;
  std::string pending_;
  size_t total_ = 0;
  bool done_ = false;
  bool tooLong_ = false;
  std::optional<base::Error> error_;
};

}  // namespace tovrel::provider
