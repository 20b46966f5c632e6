#include "agent/internal/provider/gateway/runner_errors.h"

#include <memory>

#include "agent/internal/protocol/vocabulary.h"
#include "agent/internal/provider/common/agent_error.h"
#include "agent/internal/provider/common/agent_helpers.h"

namespace tovrel::provider {

namespace {

struct UpdateRequiredMark : base::ErrorPayload {};

const std::shared_ptr<const base::ErrorPayload>& updateRequiredMark() {
  static const std::shared_ptr<const base::ErrorPayload> mark = std::make_shared<UpdateRequiredMark>();
  return mark;
}

}  // namespace

const base::Error& ErrRunnerUpdateRequired() {
  static const base::Error err = base::Error::withPayload("runner update required", updateRequiredMark());
  return err;
}

bool isRunnerUpdateRequired(const base::Error& err) { return err.is(updateRequiredMark()); }

base::Error nodeUnauthorizedError() { return makeAgentError(ErrNodeUnauthorized()); }

base::Error privateSharingUnsupportedError() { return makeAgentError(ErrPrivateSharingUnsupported()); }

base::Error sessionAgentError(std::string code, std::string message, bool retryable) {
  return makeAgentError(std::move(code), std::move(message), retryable);
}

base::Error helloRefusalError(std::string_view reason, std::string_view alias) {
  if (protocol::RefusalCode(reason) == "address_in_use") {
    return sessionAgentError(
        std::string(kCodeAddressInUse),
        "Another device of your Tovrel account already uses the address " + std::string(alias) + ".", false);
  }
  if (!alias.empty() && reason.find("requested_alias") != std::string_view::npos) {
    return privateSharingUnsupportedError();
  }
  return sessionAgentError(
      std::string(kCodeGatewayRefused),
      "Tovrel did not accept this model: " + firstNonEmptyString(reason, "no reason given"), false);
}

base::Error admissionRejectedError(std::string_view reason) {
  return sessionAgentError(std::string(kCodeAdmissionRejected),
                           "Tovrel's check did not pass: " + firstNonEmptyString(reason, "no reason given"),
                           false);
}

std::string agentErrorCode(const base::Error& err) {
  if (const auto* e = findAgentError(err)) return e->Code();
  return {};
}

}  // namespace tovrel::provider
