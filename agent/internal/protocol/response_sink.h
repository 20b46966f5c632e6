// ResponseSink: where an executor hands the messages of one request, in order (response_start,
// the chunks by sequence, response_end, request_failed): as records, as texts already encoded, as
// lines that lie in a buffer of the executor's, or as ready lines valid for the call. A path its
// maker did not give falls back on one it did (a copy, or a decoding into the record), so an
// executor may use any. The worker's executors hand their answers to one, and so does the worker
// process's proxy in the agent, to the gateway session's.
// Called from one thread at a time (the request's task, or the loop that serves it); whether
// several requests may share one is up to its functions (the worker's serialise whole messages).
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "agent/internal/base/error.h"
#include "agent/internal/protocol/message.h"

namespace tovrel::protocol {

// One response message as its compact JSON text (no line feed), with the type and request id that
// the text holds. Whoever builds one has checked the text: it decodes as a Message with this type
// and request id, and that Message passes Validate.
struct EncodedResponse {
  std::string type;
  std::string requestID;
  std::string text;  // built with room for one more byte, so a line feed goes on without moving it
};

// One response message as a line (its compact JSON text and a line feed) in a buffer that `keep`
// holds; checked as an EncodedResponse is.
struct SharedResponse {
  std::string_view type;
  std::string_view requestID;
  std::shared_ptr<const void> keep;
  std::string_view line;
};

class ResponseSink {
 public:
  using MessageFunc = std::function<base::Status(const Message&)>;
  using EncodedFunc = std::function<base::Status(EncodedResponse&&)>;
  using SharedFunc = std::function<base::Status(SharedResponse&&)>;
  // One message as its line: the compact JSON text that Message::Encode gives (a line feed at
  // its end is optional), valid for the call only.
  using LineFunc = std::function<base::Status(std::string_view line)>;
  // Asked after a message went out: true when the receiver wants the executor to pause; resume
  // is then called (on any thread, once) when it may go on.
  using PauseFunc = std::function<bool(std::function<void()> resume)>;

  // Every message as a record.
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, ResponseSink> &&
           std::is_invocable_r_v<base::Status, F&, const Message&>) ResponseSink(F&& send)
      : send_(std::forward<F>(send)) {}  // NOLINT(google-explicit-constructor)
  ResponseSink(MessageFunc send, EncodedFunc sendEncoded)
      : send_(std::move(send)), sendEncoded_(std::move(sendEncoded)) {}
  ResponseSink(MessageFunc send, EncodedFunc sendEncoded, SharedFunc sendShared, PauseFunc pause)
      : send_(std::move(send)),
        sendEncoded_(std::move(sendEncoded)),
        sendShared_(std::move(sendShared)),
        pause_(std::move(pause)) {}
  // Records for response_start and response_end; the chunks, the bulk of an answer, as ready
  // lines encoded without building a record (sendLine may be empty: records then).
  ResponseSink(MessageFunc send, LineFunc sendLine)
      : send_(std::move(send)), sendLine_(std::move(sendLine)) {}

  base::Status send(const Message& message) const { return send_(message); }
  // Without an encoded path the text is decoded and sent as a record.
  base::Status sendEncoded(EncodedResponse&& response) const {
    if (sendEncoded_) return sendEncoded_(std::move(response));
    return sendDecoded(response.text);
  }
  // Without a shared path the line is copied into an encoded message.
  base::Status sendShared(SharedResponse&& response) const {
    if (sendShared_) return sendShared_(std::move(response));
    return sendCopied(response);
  }
  // Whether ready lines go out as they are; without a line path, a chunk costs less built as a
  // record than decoded from its line.
  bool takesLines() const { return static_cast<bool>(sendLine_); }
  // Without a line path the line is decoded and sent as a record.
  base::Status sendLine(std::string_view line) const {
    if (sendLine_) return sendLine_(line);
    return sendDecoded(line);
  }
  bool pause(std::function<void()> resume) const { return pause_ ? pause_(std::move(resume)) : false; }

 private:
  base::Status sendDecoded(std::string_view text) const;
  base::Status sendCopied(const SharedResponse& response) const;

  MessageFunc send_;
  EncodedFunc sendEncoded_;
  SharedFunc sendShared_;
  LineFunc sendLine_;
  PauseFunc pause_;
};

}  // namespace tovrel::protocol
