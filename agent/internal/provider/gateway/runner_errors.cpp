/*
 * Builds the gateway session's errors and the checks by which Runner::Run tells those that end the
 * run from those it retries.
 */
#include "agent/internal/provider/gateway/runner_errors.h"

#include <memory>

#include "agent/internal/provider/common/agent_error.h"

namespace tovrel::provider {

namespace {

struct UpdateRequiredMark : base::ErrorPayload {};

// Created on first use and then shared: the error and its check below both use this one object.
const std::shared_ptr<const base::ErrorPayload>& updateRequiredMark() {
  static const std::shared_ptr<const base::ErrorPayload> mark = std::make_shared<UpdateRequiredMark>();
  return mark;
}

}  // namespace

const base::Error& ErrRunnerUpdateRequired() {
  static const base::Error err = base::Error::withPayload("runner update required", updateRequiredMark());
  return err;
}

// Looks for the mark, not the text, so the error still matches after onMessage has wrapped it with
// the minimum version.
bool isRunnerUpdateRequired(const base::Error& err) { return err.is(updateRequiredMark()); }

base::Error nodeUnauthorizedError() { return makeAgentError(ErrNodeUnauthorized()); }

base::Error privateSharingUnsupportedError() { return makeAgentError(ErrPrivateSharingUnsupported()); }

base::Error sessionAgentError(std::string code, std::string message, bool retryable) {
  return makeAgentError(std::move(code), std::move(message), retryable);
}

// Empty when err carries no agent error: Run then backs off and reconnects, while a non-empty code
// ends the run.
std::string agentErrorCode(const base::Error& err) {
  if (const auto* e = findAgentError(err)) return e->Code();
  return {};
}

}  // namespace tovrel::provider
