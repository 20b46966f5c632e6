// ResponseSink: where an executor hands the messages of one request, in order (response_start,
// the chunks by sequence, response_end, request_failed), in two forms: as records, and a chunk as
// its line as it lies in a buffer of the executor's (the bulk of an answer, handed on without a
// record built or decoded). A sink built from a record function alone decodes the lines it is
// given into records. The worker's executors hand their answers to one, and so does the worker
// process's proxy in the agent, to the gateway session's.
// Called from one thread at a time (the loop that serves the request); whether several requests
// may share one is up to its functions (the worker's serialise whole messages).
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/internal/base/error.h"
#include "agent/internal/protocol/message.h"

namespace tovrel::provider {

// One response_chunk message as its line: the compact JSON text that Message::Encode gives and a
// line feed, with the type and request id that the text holds. Whoever builds one has checked the
// line: it decodes as a Message with this type and request id, and that Message passes Validate.
// `keep` holds the buffer the line lies in, so that the sink may hold the line past the call (the
// gateway session queues it as it is). An empty keep means the line is valid for the call only,
// its line feed optional: its maker reuses the buffer for the next chunk (the worker's relay),
// and it goes only to sinks that copy what they keep (the worker's output).
struct SharedResponse {
  std::string_view type;
  std::string_view requestID;
  std::shared_ptr<const void> keep;
  std::string_view line;
};

class ResponseSink {
 public:
  using MessageFunc = std::function<base::Status(const protocol::Message&)>;
  using ChunkLineFunc = std::function<base::Status(SharedResponse&&)>;
  // Asked after a message went out: true when the receiver wants the executor to pause; resume
  // is then called (on any thread, once) when it may go on.
  using PauseFunc = std::function<bool(std::function<void()> resume)>;

  // Every message as a record (tests and tools): chunk lines are decoded into records.
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, ResponseSink> &&
           std::is_invocable_r_v<base::Status, F&, const protocol::Message&>) ResponseSink(F&& send)
      : send_(std::forward<F>(send)) {}  // NOLINT(google-explicit-constructor)
  // Records, and the chunks as their lines (sendChunkLine may be empty: records then).
  ResponseSink(MessageFunc send, ChunkLineFunc sendChunkLine, PauseFunc pause = nullptr)
      : send_(std::move(send)), sendChunkLine_(std::move(sendChunkLine)), pause_(std::move(pause)) {}

  base::Status send(const protocol::Message& message) const { return send_(message); }
  // Whether chunk lines go out as they are; without a line path, a chunk costs less built as a
  // record than decoded from its line.
  bool takesLines() const { return static_cast<bool>(sendChunkLine_); }
  // Without a line path the line is decoded and sent as a record.
  base::Status sendChunkLine(SharedResponse&& chunk) const {
    if (sendChunkLine_) return sendChunkLine_(std::move(chunk));
    return sendDecoded(chunk.line);
  }
  bool pause(std::function<void()> resume) const { return pause_ ? pause_(std::move(resume)) : false; }

 private:
  base::Status sendDecoded(std::string_view line) const;

  MessageFunc send_;
  ChunkLineFunc sendChunkLine_;
  PauseFunc pause_;
};

}  // namespace tovrel::provider
