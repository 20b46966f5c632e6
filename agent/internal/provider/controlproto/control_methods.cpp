#include "agent/internal/provider/controlproto/control_methods.h"

#include <optional>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/support_report.h"
#include "agent/internal/provider/common/identifiers.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/common/strict_json.h"

namespace tovrel::provider {

namespace json = base::json;
using base::fail;
using base::Status;
using json::Json;

// ---- checks ----

namespace {

constexpr size_t kMaxPairingCodeBytes = 2048;
constexpr size_t kMaxCredentialValueBytes = 4096;

}  // namespace

Status checkConfigUpdate(const ConfigUpdateParams& p) {
  if (p.ExpectedRevision == 0 || p.Config.Revision != p.ExpectedRevision + 1) {
    return fail("config update has an invalid revision transition");
  }
  TOVREL_TRYV(ValidateNodeConfig(p.Config));
  for (const auto& s : p.Config.Services) {
    if (s.ContextSize > kMaxSharedContextSize) {
      return fail("context size must be at most " + std::to_string(kMaxSharedContextSize) +
                  " tokens to be shared");
    }
  }
  return {};
}

Status checkPair(const PairParams& p) {
  const std::string code = base::trimSpace(p.Code);
  if (code.empty() || code.size() > kMaxPairingCodeBytes) return fail("pairing code is invalid");
  return {};
}

Status checkModelDownload(const ModelDownloadParams& p) {
  if (!validLocalIdentifier(p.ModelKey, 160)) return fail("model key is invalid");
  return {};
}

Status checkDiagnosticsSend(const DiagnosticsSendParams& p) {
  if (!protocol::ValidSupportSubmissionID(p.SubmissionID) || !protocol::ValidSupportDiagnostic(p.Text)) {
    return fail("invalid diagnostic report");
  }
  return {};
}

Status checkBackendCredentialSet(const BackendCredentialSetParams& p) {
  if (base::trimSpace(p.Value).empty() || p.Value.size() > kMaxCredentialValueBytes) {
    return fail("backend credential value is invalid");
  }
  return {};
}

Status checkBackendCredentialDelete(const BackendCredentialDeleteParams& p) {
  if (!validCredentialRef(p.CredentialRef)) return fail("backend credential reference is invalid");
  return {};
}

Status checkBackendModelsDiscover(const BackendModelsDiscoverParams& p) {
  if (auto url = validateLoopbackBackendURL(p.BaseURL); !url)
    return base::failWrap("backend URL", url.error());
  if (!p.CredentialRef.empty() && !validCredentialRef(p.CredentialRef)) {
    return fail("backend credential reference is invalid");
  }
  if (p.CredentialValue.size() > kMaxCredentialValueBytes)
    return fail("backend credential value is too large");
  return {};
}

// ---- decoded calls ----

namespace {

template <class Params>
Status decodeParams(std::string_view text, Params& out) {
  return decodeStrictDocument(text, "decode control params", json::Trailing::kRefuseAnyText,
                              [&](const Json& v) { return json::decodeInto(v, Params::fields(), out); });
}

}  // namespace

base::Result<ControlCall> decodeControlCall(std::string_view method, std::string_view params) {
  std::optional<base::Result<ControlCall>> call;
  forEachControlMethod([&]<class Method>(Method) {
    if (call || method != Method::name) return;
    ControlCallOf<Method> decoded;
    if (auto st = decodeParams(params, decoded.params); !st) {
      call = std::unexpected(std::move(st.error()));
    } else if (auto checked = Method::check(decoded.params); !checked) {
      call = std::unexpected(std::move(checked.error()));
    } else {
      call = ControlCall(std::move(decoded));
    }
  });
  if (!call) return fail("unsupported control method " + base::quote(method));
  return std::move(*call);
}

bool controlMethodOnlyReads(std::string_view method) {
  bool reads = false;
  forEachControlMethod(
      [&]<class Method>(Method) { reads = reads || (Method::onlyReads && method == Method::name); });
  return reads;
}

}  // namespace tovrel::provider
