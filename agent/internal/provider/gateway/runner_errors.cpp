#include "agent/internal/provider/gateway/runner_errors.h"

#include <memory>

namespace tovrel::provider {

namespace {

struct UpdateRequiredMark : base::ErrorPayload {};

const std::shared_ptr<const base::ErrorPayload>& updateRequiredMark() {
  static const std::shared_ptr<const base::ErrorPayload> mark = std::make_shared<UpdateRequiredMark>();
  return mark;
}

// Stand-in for the agent error record until the control package's type is available to this
// folder; it carries the same three fields.
struct SessionAgentError : base::ErrorPayload {
  SessionAgentError(std::string c, std::string m, bool r) : code(std::move(c)), message(std::move(m)), retryable(r) {}
  std::string code;
  std::string message;
  bool retryable;
};

base::Error fixedValue(const char* code, const char* message) {
  auto payload = std::make_shared<SessionAgentError>(code, message, false);
  return base::Error::withPayload(message, payload);
}

}  // namespace

const base::Error& ErrRunnerUpdateRequired() {
  static const base::Error err = base::Error::withPayload("runner update required", updateRequiredMark());
  return err;
}

bool isRunnerUpdateRequired(const base::Error& err) { return err.is(updateRequiredMark()); }

base::Error nodeUnauthorizedError() {
  static const base::Error err = fixedValue(
      "node_unauthorized", "This computer is no longer linked to your Tovrel account. Link it again in the app.");
  return err;
}

base::Error privateSharingUnsupportedError() {
  static const base::Error err = fixedValue(
      "private_sharing_unsupported",
      "Tovrel cannot yet keep a model run by this app to you and your pools. Share it with everyone, or try "
      "again after Tovrel is updated.");
  return err;
}

base::Error sessionAgentError(std::string code, std::string message, bool retryable) {
  std::string text = message;
  return base::Error::withPayload(std::move(text), std::make_shared<SessionAgentError>(std::move(code),
                                                                                       std::move(message), retryable));
}

std::string agentErrorCode(const base::Error& err) {
  if (const auto* e = err.find<SessionAgentError>()) return e->code;
  return {};
}

}  // namespace tovrel::provider
