// The settings document, decoded strictly and checked as the agent loads it.
#include <cstdint>
#include <string_view>

#include "agent/internal/base/json.h"
#include "agent/internal/provider/common/strict_json.h"
#include "agent/internal/provider/controlproto/node_config.h"

// Decodes the input into a local config and validates it only if that succeeds; both verdicts are
// dropped, so an input fails only by crashing or hanging.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  provider::NodeConfig config;
  auto decoded = provider::decodeStrictDocument(
      text, "decode node config", base::json::Trailing::kRefuseAnyValue,
      [&](const base::json::Json& v) { return provider::decodeNodeConfig(v, config); });
  // The callback fills config by reference, so its contents count only once the whole decode
  // succeeded.
  if (decoded) (void)provider::ValidateNodeConfig(config);
  return 0;
}
