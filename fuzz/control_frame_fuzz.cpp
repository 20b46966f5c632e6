// Control frames as the agent reads them from the desktop app: request decoding and checking.
#include <cstdint>
#include <string_view>

#include "agent/internal/provider/controlproto/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tovrel::provider::ControlRequest request;
  if (tovrel::provider::decodeControlFrame(body, request).has_value())
    (void)tovrel::provider::ValidateControlRequest(request);
  tovrel::provider::ControlResponse response;
  (void)tovrel::provider::decodeControlFrame(body, response);
  tovrel::provider::ControlEvent event;
  (void)tovrel::provider::decodeControlFrame(body, event);
  return 0;
}
