// Gateway messages (text frames of the session) and worker lines, which share the record format.
#include <cstdint>
#include <string_view>

#include "agent/internal/protocol/message.h"
#include "agent/internal/provider/gateway/worker_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tovrel::protocol::DecodeGatewayMessage(text);
  (void)tovrel::protocol::DecodeMessage(text);
  (void)tovrel::provider::WorkerBootstrap::Decode(text);
  (void)tovrel::provider::WorkerHello::Decode(text);
  return 0;
}
