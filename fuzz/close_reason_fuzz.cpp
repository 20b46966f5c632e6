// The reason of the gateway's close frame, as the session turns a refusal into what the person
// sees: an agent error of a known code whose message and error text go into the snapshot and
// the log as valid JSON.
#include <cstdint>
#include <cstdlib>
#include <set>

#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/gateway/runner_errors.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace tovrel;

void check(const base::Error& err) {
  static const std::set<std::string> codes = {"address_in_use", "gateway_refused", "admission_rejected",
                                              "private_sharing_unsupported"};
  const auto* agent = provider::findAgentError(err);
  if (agent == nullptr || !codes.contains(agent->Code()) || agent->Message().empty()) std::abort();
  base::json::OJson record = {{"code", agent->Code()}, {"message", agent->Message()}, {"error", err.text()}};
  (void)base::json::dump(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reason = fuzzing::asText(data, size);
  const std::string code = protocol::RefusalCode(reason);
  if (!code.empty() && !reason.starts_with(code + ": ")) std::abort();
  (void)base::quote(reason);
  check(provider::helloRefusalError(reason, "my/coder"));
  check(provider::helloRefusalError(reason, ""));
  check(provider::admissionRejectedError(reason));
  return 0;
}
