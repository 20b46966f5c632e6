// The failures with which the gateway session ends a run: the fixed "runner update required"
// error and the agent errors it raises (codes the controller and the app know). Immutable values;
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace tovrel::provider {

// The fixed error "runner update required"; isRunnerUpdateRequired finds it through any wrapping.
const base::Error& ErrRunnerUpdateRequired();
bool isRunnerUpdateRequired(const base::Error& err);

// The gateway answered the upgrade with 401 (the fixed node_unauthorized value).
base::Error nodeUnauthorizedError();
// The gateway did not take the model under its personal address (private_sharing_unsupported).
base::Error privateSharingUnsupportedError();
// address_in_use, gateway_refused or admission_rejected with a message of the session's own.
base::Error sessionAgentError(std::string code, std::string message, bool retryable);
// The gateway's refusal of a hello (the reason of its close 1008) as the person sees it:
// address_in_use naming the personal alias, private_sharing_unsupported when the reason names the
// requested alias, else gateway_refused with the reason.
base::Error helloRefusalError(std::string_view reason, std::string_view alias);
// The gateway's refusal during admission (the reason of its close 1008): admission_rejected.
base::Error admissionRejectedError(std::string_view reason);
// The code of the first agent error in err's chain; empty when it holds none.
std::string agentErrorCode(const base::Error& err);

}  // namespace tovrel::provider
