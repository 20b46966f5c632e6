// Pairing: the person's pairing input (first part of the input), then the service's two replies
// (the next parts, as the scripted client serves them). A credential that pairing returns is
// complete and names its gateway.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "agent/internal/provider/gateway/pairing.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  auto parts = fuzzing::splitParts(fuzzing::asText(data, size));
  const std::string_view input = parts.front();
  parts.erase(parts.begin());

  (void)provider::normalizePairingToken(input);
  if (auto origin = provider::normalizePairingGateway(input)) {
    // An origin in normal form stays as it is.
    if (provider::normalizePairingGateway(*origin).value_or("") != *origin) std::abort();
  }
  auto target = provider::ParsePairingInput(input, "https://tovrel.example");
  if (target && provider::normalizePairingToken(target->Code) != target->Code) std::abort();

  auto client = std::make_shared<fuzzing::ScriptedHttpClient>(std::move(parts));
  const auto device = provider::DefaultPairingDeviceInfo("desktop_fuzz", "", "fuzz", "0.0.0");
  auto credential =
      provider::PairNode(base::Context::background(), "https://tovrel.example", input, client, device);
  if (credential &&
      (credential->NodeID.empty() || credential->Token.empty() || credential->Gateway.empty())) {
    std::abort();
  }
  return 0;
}
