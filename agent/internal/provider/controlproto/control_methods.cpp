/*
 * Turns a method name and its JSON params into a typed call, and holds the rules for the params
 * records. decodeControlCall finds the table entry by name, decodes the text into that entry's
 * record, runs the record's check and only then builds the call, so refused params never reach a
 * caller as a call.
 */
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

// The new settings must carry the revision right after the expected one: 4 expected needs 5 in
// Config. Only these two numbers are compared; the revision actually in force is not known here.
Status ConfigUpdateParams::check() const {
  if (ExpectedRevision == 0 || Config.Revision != ExpectedRevision + 1) {
    return fail("config update has an invalid revision transition");
  }
  TOVREL_TRYV(ValidateNodeConfig(Config));
  for (const auto& s : Config.Services) {
    // The limit itself is allowed: 1000000 tokens pass, 1000001 are refused.
    if (s.ContextSize > kMaxSharedContextSize) {
      return fail("context size must be at most " + std::to_string(kMaxSharedContextSize) +
                  " tokens to be shared");
    }
  }
  return {};
}

Status PairParams::check() const {
  // Trimming serves the check only: Code keeps its surrounding space for whoever uses it next.
  const std::string code = base::trimSpace(Code);
  if (code.empty() || code.size() > kMaxPairingCodeBytes) return fail("pairing code is invalid");
  return {};
}

Status ModelDownloadParams::check() const {
  if (!validLocalIdentifier(ModelKey, 160)) return fail("model key is invalid");
  return {};
}

Status DiagnosticsSendParams::check() const {
  if (!protocol::ValidSupportSubmissionID(SubmissionID) || !protocol::ValidSupportDiagnostic(Text)) {
    return fail("invalid diagnostic report");
  }
  return {};
}

Status BackendCredentialSetParams::check() const {
  // A blank value is refused, but the size is measured untrimmed, so surrounding space counts
  // towards the 4096 bytes.
  if (base::trimSpace(Value).empty() || Value.size() > kMaxCredentialValueBytes) {
    return fail("backend credential value is invalid");
  }
  return {};
}

Status BackendCredentialDeleteParams::check() const {
  if (!validCredentialRef(CredentialRef)) return fail("backend credential reference is invalid");
  return {};
}

Status BackendModelsDiscoverParams::check() const {
  if (auto url = validateLoopbackBackendURL(BaseURL); !url) return base::failWrap("backend URL", url.error());
  // Both credential fields are optional: an empty reference skips its check, and an empty value
  // passes the size limit below.
  if (!CredentialRef.empty() && !validCredentialRef(CredentialRef)) {
    return fail("backend credential reference is invalid");
  }
  if (CredentialValue.size() > kMaxCredentialValueBytes) return fail("backend credential value is too large");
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
  // The outer optional separates "no entry matched" from a matched entry whose params were
  // refused.
  std::optional<base::Result<ControlCall>> call;
  forEachControlMethod([&]<class Method>(Method) {
    // The walk over the table cannot stop early, so once an entry has matched, the remaining ones
    // return here.
    if (call || method != Method::name) return;
    ControlCallOf<Method> decoded;
    if (auto st = decodeParams(params, decoded.params); !st) {
      call = std::unexpected(std::move(st.error()));
    } else if (auto checked = decoded.params.check(); !checked) {
      call = std::unexpected(std::move(checked.error()));
    } else {
      // The variant's alternative is chosen by method, not by params type, so methods that share
      // EmptyParams stay distinct.
      call = ControlCall(std::move(decoded));
    }
  });
  if (!call) return fail("unsupported control method " + base::quote(method));
  return std::move(*call);
}

// An unknown name gives false, the same answer as for a method that acts.
bool controlMethodOnlyReads(std::string_view method) {
  bool reads = false;
  forEachControlMethod(
      [&]<class Method>(Method) { reads = reads || (Method::onlyReads && method == Method::name); });
  return reads;
}

}  // namespace tovrel::provider
