// AgentError: a failure the person can understand and act on, with a stable snake_case code that
// the desktop app maps to its own texts, a short message and whether starting again may help.
// Fifteen values are fixed and shared (one object each, compared by identity); the gateway session
// and the model download build further values with messages of their own. Immutable; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"

namespace tovrel::provider {

class AgentError : public base::ErrorPayload {
 public:
  AgentError(std::string code, std::string message, bool retryable)
      : code_(std::move(code)), message_(std::move(message)), retryable_(retryable) {}

  const std::string& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  bool Retryable() const { return retryable_; }

 private:
  std::string code_;
  std::string message_;
  bool retryable_;
};

using AgentErrorPtr = std::shared_ptr<const AgentError>;

// The fixed values. Each function returns the same object on every call.
const AgentErrorPtr& ErrNotPaired();
const AgentErrorPtr& ErrModelNotSelected();
const AgentErrorPtr& ErrModelNotFound();
const AgentErrorPtr& ErrProviderRunning();
const AgentErrorPtr& ErrRevisionConflict();
const AgentErrorPtr& ErrModelDownloadUnavailable();
const AgentErrorPtr& ErrConnectorModelRequired();
const AgentErrorPtr& ErrEngineRuntimeMissing();
const AgentErrorPtr& ErrPrivateSharingUnsupported();
const AgentErrorPtr& ErrNodeUnauthorized();
const AgentErrorPtr& ErrNetworkRequiresListedModel();
const AgentErrorPtr& ErrListedModelChanged();
const AgentErrorPtr& ErrModelDownloadNoSpace();
const AgentErrorPtr& ErrModelDownloadCorrupt();
const AgentErrorPtr& ErrModelDownloadFailed();

// All fifteen fixed values in their table order.
const std::vector<AgentErrorPtr>& fixedAgentErrors();

// Codes of the values built with a message of their own.
inline constexpr std::string_view kCodeAddressInUse = "address_in_use";
inline constexpr std::string_view kCodeGatewayRefused = "gateway_refused";
inline constexpr std::string_view kCodeAdmissionRejected = "admission_rejected";

// An Error carrying the fixed value; its text is the value's Message.
base::Error makeAgentError(const AgentErrorPtr& fixed);
// An Error carrying a new value (a code with a message of its own); its text is the message.
base::Error makeAgentError(std::string code, std::string message, bool retryable);

// Whether err, or a failure it wraps, carries this very fixed value.
bool isAgentError(const base::Error& err, const AgentErrorPtr& fixed);
// The first AgentError in err's chain (fixed or built), or null. Valid while err lives.
const AgentError* findAgentError(const base::Error& err);

}  // namespace tovrel::provider
