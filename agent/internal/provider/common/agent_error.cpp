/*
 * Defines the agent's fixed errors and wraps agent errors into base::Error. Each fixed error is
 * one immutable object behind an accessor, built on first use and shared from then on.
 * makeAgentError attaches such an object, or a newly built one, as the payload of a base::Error;
 * isAgentError and findAgentError look for that payload again. Code and retryable flag therefore
 * travel with the error, while its text is the message.
 */
#include "agent/internal/provider/common/agent_error.h"

namespace tovrel::provider {

namespace {

// The object is const because every holder of the pointer shares it.
AgentErrorPtr fixed(const char* code, const char* message, bool retryable) {
  return std::make_shared<const AgentError>(code, message, retryable);
}

}  // namespace

// Defines one accessor. The function-local static is initialised once, even with several threads
// calling, and works during the start-up of other static objects. Returning a reference spares
// callers a reference count change.
#define TOVREL_FIXED_AGENT_ERROR(name, code, message, retryable)        \
  const AgentErrorPtr& name() {                                         \
    static const AgentErrorPtr value = fixed(code, message, retryable); \
    return value;                                                       \
  }

// The last argument is the retryable flag. It is false for conditions such as this one, and true
// below only for a corrupt or failed model download.
TOVREL_FIXED_AGENT_ERROR(ErrNotPaired, "not_paired", "pair the device before starting the provider", false)
TOVREL_FIXED_AGENT_ERROR(ErrModelNotSelected, "model_not_selected",
                         "select a local GGUF model before starting the provider", false)
TOVREL_FIXED_AGENT_ERROR(ErrModelNotFound, "model_not_found",
                         "the selected local model is no longer available", false)
TOVREL_FIXED_AGENT_ERROR(ErrProviderRunning, "provider_running",
                         "stop the provider before changing its configuration", false)
TOVREL_FIXED_AGENT_ERROR(ErrRevisionConflict, "revision_conflict",
                         "configuration changed elsewhere; reload it before saving", false)
TOVREL_FIXED_AGENT_ERROR(ErrModelDownloadUnavailable, "model_download_unavailable",
                         "a listed model is downloaded when sharing starts; there is no separate download",
                         false)
TOVREL_FIXED_AGENT_ERROR(ErrConnectorModelRequired, "connector_model_required",
                         "select exactly one backend model before starting the connector", false)
// Raised only where an engine build needs a runtime library of another operating system; never
// shown on Linux.
TOVREL_FIXED_AGENT_ERROR(
    ErrEngineRuntimeMissing, "engine_runtime_missing",
    "install the Microsoft Visual C++ Redistributable (x64) and start the provider again: "
    "https://aka.ms/vs/17/release/vc_redist.x64.exe",
    false)
TOVREL_FIXED_AGENT_ERROR(
    ErrPrivateSharingUnsupported, "private_sharing_unsupported",
    "Tovrel cannot yet keep a model run by this app to you and your pools. Share it with "
    "everyone, or try again after Tovrel is updated.",
    false)
TOVREL_FIXED_AGENT_ERROR(
    ErrNodeUnauthorized, "node_unauthorized",
    "This computer is no longer linked to your Tovrel account. Link it again in the app.", false)
TOVREL_FIXED_AGENT_ERROR(ErrNetworkRequiresListedModel, "network_requires_listed_model",
                         "Only a model from Tovrel's list can be shared with everyone.", false)
TOVREL_FIXED_AGENT_ERROR(
    ErrListedModelChanged, "listed_model_changed",
    "The model file on this computer is not the listed one any more. Remove it, and Tovrel "
    "downloads the listed file.",
    false)
TOVREL_FIXED_AGENT_ERROR(ErrModelDownloadNoSpace, "model_download_no_space",
                         "there is not enough free disk space for this model", false)
TOVREL_FIXED_AGENT_ERROR(
    ErrModelDownloadCorrupt, "model_download_corrupt",
    "the downloaded model file is not the listed one; it was removed, start again to download "
    "it anew",
    true)
TOVREL_FIXED_AGENT_ERROR(ErrModelDownloadFailed, "model_download_failed",
                         "the model could not be downloaded; check the internet connection and start again",
                         true)

#undef TOVREL_FIXED_AGENT_ERROR

const std::vector<AgentErrorPtr>& fixedAgentErrors() {
  // Calling the accessors builds any error not used so far. The list holds copies of the pointers,
  // so its entries are the same objects the accessors return. It is kept by hand: an error defined
  // above must be added here as well to be in it.
  static const std::vector<AgentErrorPtr> all = {
      ErrNotPaired(),
      ErrModelNotSelected(),
      ErrModelNotFound(),
      ErrProviderRunning(),
      ErrRevisionConflict(),
      ErrModelDownloadUnavailable(),
      ErrConnectorModelRequired(),
      ErrEngineRuntimeMissing(),
      ErrPrivateSharingUnsupported(),
      ErrNodeUnauthorized(),
      ErrNetworkRequiresListedModel(),
      ErrListedModelChanged(),
      ErrModelDownloadNoSpace(),
      ErrModelDownloadCorrupt(),
      ErrModelDownloadFailed(),
  };
  return all;
}

// Attaches the shared object itself rather than a copy, so isAgentError can be asked about the
// same pointer later. fixed must not be null, as its message is read here.
base::Error makeAgentError(const AgentErrorPtr& fixed) {
  return base::Error::withPayload(fixed->Message(), fixed);
}

base::Error makeAgentError(std::string code, std::string message, bool retryable) {
  // message is needed twice, so it is copied into the payload here and moved only in the next
  // line; code is needed once and moved at once. Moving message here would leave the error's own
  // text without its content.
  auto value = std::make_shared<const AgentError>(std::move(code), message, retryable);
  return base::Error::withPayload(std::move(message), std::move(value));
}

// Takes the pointer from an accessor. An error built from separate code and message strings
// carries an object of its own, even if its code equals a fixed one.
bool isAgentError(const base::Error& err, const AgentErrorPtr& fixed) { return err.is(fixed); }

// The result is a raw pointer that keeps nothing alive, so use it only while err or another owner
// holds the payload.
const AgentError* findAgentError(const base::Error& err) { return err.find<AgentError>(); }

}  // namespace tovrel::provider
