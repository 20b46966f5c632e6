// The decrypted chat-completion body in the worker: the capabilities it needs, the check against
// what the model offers, and the rewrite of its model. A rewritten body is one JSON object whose
// model is the serving model, and needs what the original needed.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/chat_capabilities.h"
#include "agent/internal/provider/worker/backend_relay.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  const std::string_view body = fuzzing::asText(data, size);
  auto needs = protocol::RequiredChatCapabilities(body);
  const std::vector<std::string> all = {"chat", "streaming", "tools", "json_object", "json_schema"};
  const std::string missing = provider::missingRequestCapability(body, all);
  if (needs.has_value() != missing.empty()) std::abort();
  (void)provider::missingRequestCapability(body, {"chat"});

  auto rewritten = provider::rewriteModel(body, "served/model");
  if (!rewritten) return 0;
  const std::string_view text = rewritten->view();
  // Bytes that a strict decoder refuses (invalid UTF-8, lone surrogate escapes) pass unchanged.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    if (base::validUTF8(text) && text.find("\\u") == std::string_view::npos) std::abort();
  } else if (!doc.is_object() || doc.value("model", "") != "served/model") {
    std::abort();
  }
  auto after = protocol::RequiredChatCapabilities(text);
  if (needs && (!after || *after != *needs)) std::abort();
  return 0;
}
