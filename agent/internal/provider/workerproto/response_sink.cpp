#include "agent/internal/provider/workerproto/response_sink.h"

namespace tovrel::provider {

// A line feed at the end is white space after the value, which decoding allows.
base::Status ResponseSink::sendDecoded(std::string_view line) const {
  auto message = protocol::DecodeMessage(line);
  if (!message) return base::fail(message.error());
  return send_(*message);
}

}  // namespace tovrel::provider
