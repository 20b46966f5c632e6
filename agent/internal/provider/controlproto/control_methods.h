// The control methods, each declared once: its name, its params record and the rules its params
// must meet before the agent acts on them. The protocol decodes a request's params from this table,
// the agent's dispatcher has one handler for each entry (it does not build without), and the
// desktop's commands take their names and arguments from it. Plain values and pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/json_record.h"
#include "agent/internal/provider/controlproto/node_config.h"

namespace tovrel::provider {

// ---- params records ----
// Each lists its fields once, in wire order, as a base::json record (`fields()`): its encoding,
// its strict decoding and the desktop's command arguments all follow the list. `check()` holds
// the rules the decoded params must meet; the first one broken is the text of the refusal.

template <class P, class... F>
constexpr auto paramsRecord(const char* name, F... fields) {
  return base::json::record<P>(name, base::json::Unknown::kRefuse, fields...);
}

// The settings inside params: written by their own writer, read by decodeNodeConfig.
struct NodeConfigParam {
  static base::json::OJson encode(const NodeConfig& config) { return config.toJson(); }
  static bool empty(const NodeConfig& /*config*/) { return false; }
  static void decode(base::json::ObjectReader& r, std::string_view key, NodeConfig& out) {
    r.nested(key, [&out](const base::json::Json& v) { return decodeNodeConfig(v, out); });
  }
};

struct EmptyParams {
  static constexpr auto fields() { return paramsRecord<EmptyParams>("EmptyParams"); }
  base::Status check() const { return {}; }
};

struct PairParams {
  std::string Code;  // never logged
  static constexpr auto fields() {
    return paramsRecord<PairParams>("PairParams", base::json::field("code", &PairParams::Code));
  }
  base::json::OJson toJson() const { return base::json::encode(*this, fields()); }
  base::Status check() const;
};

struct ConfigUpdateParams {
  uint64_t ExpectedRevision = 0;
  NodeConfig Config;
  static constexpr auto fields() {
    return paramsRecord<ConfigUpdateParams>(
        "ConfigUpdateParams", base::json::field("expected_revision", &ConfigUpdateParams::ExpectedRevision),
        base::json::field("config", &ConfigUpdateParams::Config, base::json::Empty::kWritten,
                          NodeConfigParam{}));
  }
  base::json::OJson toJson() const { return base::json::encode(*this, fields()); }
  base::Status check() const;
};

struct ModelDownloadParams {
  std::string ModelKey;
  static constexpr auto fields() {
    return paramsRecord<ModelDownloadParams>("ModelDownloadParams",
                                             base::json::field("model_key", &ModelDownloadParams::ModelKey));
  }
  base::json::OJson toJson() const { return base::json::encode(*this, fields()); }
  base::Status check() const;
};

struct DiagnosticsSendParams {
  std::string SubmissionID;
  std::string Text;
  static constexpr auto fields() {
    return paramsRecord<DiagnosticsSendParams>(
        "DiagnosticsSendParams", base::json::field("submission_id", &DiagnosticsSendParams::SubmissionID),
        base::json::field("text", &DiagnosticsSendParams::Text));
  }
  base::json::OJson toJson() const { return base::json::encode(*this, fields()); }
  base::Status check() const;
};

struct BackendCredentialSetParams {
  std::string Value;  // a secret: never logged or echoed
  static constexpr auto fields() {
    return paramsRecord<BackendCredentialSetParams>(
        "BackendCredentialSetParams", base::json::field("value", &BackendCredentialSetParams::Value));
  }
  base::json::OJson toJson() const { return base::json::encode(*this, fields()); }
  base::Status check() const;
};

struct BackendModelsDiscoverParams {
  std::string BaseURL;
  std::string CredentialRef;
  std::string CredentialValue;  // a secret
  static constexpr auto fields() {
    constexpr auto kOmitted = base::json::Empty::kOmitted;
    return paramsRecord<BackendModelsDiscoverParams>(
        "BackendModelsDiscoverParams", base::json::field("base_url", &BackendModelsDiscoverParams::BaseURL),
        base::json::field("credential_ref", &BackendModelsDiscoverParams::CredentialRef, kOmitted),
        base::json::field("credential_value", &BackendModelsDiscoverParams::CredentialValue, kOmitted));
  }
  base::json::OJson toJson() const { return base::json::encode(*this, fields()); }
  base::Status check() const;
};

struct BackendCredentialDeleteParams {
  std::string CredentialRef;
  static constexpr auto fields() {
    return paramsRecord<BackendCredentialDeleteParams>(
        "BackendCredentialDeleteParams",
        base::json::field("credential_ref", &BackendCredentialDeleteParams::CredentialRef));
  }
  base::json::OJson toJson() const { return base::json::encode(*this, fields()); }
  base::Status check() const;
};

// ---- methods ----

// The gateway takes context windows of at most this many tokens.
inline constexpr int64_t kMaxSharedContextSize = 1000000;

// A method's name as a template argument.
template <size_t N>
struct ControlMethodName {
  char text[N];
  constexpr ControlMethodName(const char (&s)[N]) {  // implicit: from the literal
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

// Whether a method only copies state held in memory (the snapshot, the settings): it never waits
// for input or output or for another operation.
enum class ControlAccess { kOnlyReads, kActs };

// An entry of the table: the method's name, its params record and its access.
template <ControlMethodName Name, class P, ControlAccess Access>
struct ControlMethod {
  using Params = P;
  static constexpr std::string_view name{Name.text, sizeof(Name.text) - 1};
  static constexpr bool onlyReads = Access == ControlAccess::kOnlyReads;
};

constexpr auto kOnlyReads = ControlAccess::kOnlyReads;
constexpr auto kActs = ControlAccess::kActs;

// The table.
using MethodStateGet = ControlMethod<"state.get", EmptyParams, kOnlyReads>;
using MethodStateWatch = ControlMethod<"state.watch", EmptyParams, kOnlyReads>;
using MethodConfigGet = ControlMethod<"config.get", EmptyParams, kOnlyReads>;
using MethodConfigUpdate = ControlMethod<"config.update", ConfigUpdateParams, kActs>;
using MethodPair = ControlMethod<"pair", PairParams, kActs>;
using MethodProviderStart = ControlMethod<"provider.start", EmptyParams, kActs>;
using MethodProviderStop = ControlMethod<"provider.stop", EmptyParams, kActs>;
using MethodProviderRestart = ControlMethod<"provider.restart", EmptyParams, kActs>;
using MethodEngineTest = ControlMethod<"engine.test", EmptyParams, kActs>;
using MethodModelsList = ControlMethod<"models.list", EmptyParams, kActs>;
using MethodModelsDownload = ControlMethod<"models.download", ModelDownloadParams, kActs>;
using MethodDiagnosticsGet = ControlMethod<"diagnostics.get", EmptyParams, kActs>;
using MethodDiagnosticsSend = ControlMethod<"diagnostics.send", DiagnosticsSendParams, kActs>;
using MethodAppUpdateCheck = ControlMethod<"app.update.check", EmptyParams, kActs>;
using MethodAppUpdatePrepare = ControlMethod<"app.update.prepare", EmptyParams, kActs>;
using MethodBackendCredentialSet = ControlMethod<"backend.credential.set", BackendCredentialSetParams, kActs>;
using MethodBackendCredentialDelete =
    ControlMethod<"backend.credential.delete", BackendCredentialDeleteParams, kActs>;
using MethodBackendModelsDiscover =
    ControlMethod<"backend.models.discover", BackendModelsDiscoverParams, kActs>;

using ControlMethods =
    std::tuple<MethodStateGet, MethodStateWatch, MethodConfigGet, MethodConfigUpdate, MethodPair,
               MethodProviderStart, MethodProviderStop, MethodProviderRestart, MethodEngineTest,
               MethodModelsList, MethodModelsDownload, MethodDiagnosticsGet, MethodDiagnosticsSend,
               MethodAppUpdateCheck, MethodAppUpdatePrepare, MethodBackendCredentialSet,
               MethodBackendCredentialDelete, MethodBackendModelsDiscover>;

// Calls fn(M{}) for each entry M of the table, in order.
template <class Fn>
constexpr void forEachControlMethod(Fn&& fn) {
  std::apply([&](auto... method) { (fn(method), ...); }, ControlMethods{});
}

// ---- decoded calls ----

// A request's method with its params decoded and checked.
template <class Method>
struct ControlCallOf {
  typename Method::Params params;
};

template <class Methods>
struct ControlCallsOf;
template <class... Method>
struct ControlCallsOf<std::tuple<Method...>> {
  using type = std::variant<ControlCallOf<Method>...>;
};
using ControlCall = ControlCallsOf<ControlMethods>::type;

// The call of the method with these params (JSON text; empty params must be replaced by "{}"
// first), decoded strictly: undefined keys are refused ("decode control params: <cause>"), as is
// anything but white space after the value ("decode control params: trailing data"); then the
// method's checks. An unknown method gives "unsupported control method %q".
base::Result<ControlCall> decodeControlCall(std::string_view method, std::string_view params);

// Whether the method is in the table and only reads (kOnlyReads).
bool controlMethodOnlyReads(std::string_view method);

}  // namespace tovrel::provider
