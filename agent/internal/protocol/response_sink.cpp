#include "agent/internal/protocol/response_sink.h"

namespace tovrel::protocol {

// A line feed at the end is white space after the value, which decoding allows.
base::Status ResponseSink::sendDecoded(std::string_view text) const {
  auto message = DecodeMessage(text);
  if (!message) return base::fail(message.error());
  return send_(*message);
}

base::Status ResponseSink::sendCopied(const SharedResponse& response) const {
  std::string_view text = response.line;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  EncodedResponse encoded{std::string(response.type), std::string(response.requestID), {}};
  encoded.text.reserve(text.size() + 1);
  encoded.text.append(text);
  return sendEncoded(std::move(encoded));
}

}  // namespace tovrel::protocol
