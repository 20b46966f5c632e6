// The node configuration: the person's sharing settings as kept in node-config.json (resource
// profile, compute choice and at most one shared service), its validation, its strict loading and
// its atomic saving; the identifier rules it shares with other components are in
// common/identifiers.h. Plain values and pure
// functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/provider/common/identifiers.h"

namespace tovrel::provider {

inline constexpr int64_t kNodeConfigSchemaVersion = 2;
inline constexpr size_t kMaxNodeConfigServices = 1;
inline constexpr int64_t kMaxServiceContextSize = 1048576;
inline constexpr int64_t kMaxServiceConcurrency = 64;
// Upper bound of a settings file read.
inline constexpr size_t kMaxNodeConfigFileBytes = 1 << 20;

// String vocabularies of the settings (the fields stay strings so that a refused word can be
// reported as it was written).
inline constexpr std::string_view kResourceProfileBalanced = "balanced";
inline constexpr std::string_view kResourceProfileEfficiency = "efficiency";
inline constexpr std::string_view kResourceProfilePerformance = "performance";
inline constexpr std::string_view kServiceKindLLM = "llm";
inline constexpr std::string_view kSourceManagedModel = "managed_model";
inline constexpr std::string_view kSourceConnectedEndpoint = "connected_endpoint";
inline constexpr std::string_view kShareModeOwnerOnly = "owner_only";
inline constexpr std::string_view kShareModeNetworkFree = "network_free";

// Where the shared model comes from: a managed model (ModelKey) or a connected endpoint on
// loopback (BaseURL, CredentialRef, BackendModel).
struct ServiceSource {
  std::string Type;           // type: "managed_model" or "connected_endpoint"
  std::string ModelKey;       // model_key
  std::string BaseURL;        // base_url
  std::string CredentialRef;  // credential_ref
  std::string BackendModel;   // backend_model

  base::json::OJson toJson() const;
  bool operator==(const ServiceSource&) const = default;
};

struct ServiceConfig {
  std::string ID;    // id
  std::string Kind;  // kind: "llm"
  bool Enabled = false;
  ServiceSource Source;
  std::string PersonalSlug;  // personal_slug, may be empty
  std::string ShareMode;     // share_mode: "owner_only" or "network_free"
  bool UnshieldedAcknowledged = false;
  int64_t ContextSize = 0;     // context_size, tokens
  int64_t MaxConcurrency = 0;  // max_concurrency

  base::json::OJson toJson() const;
  bool operator==(const ServiceConfig&) const = default;
};

struct NodeConfig {
  int64_t SchemaVersion = 0;  // schema_version
  uint64_t Revision = 0;
  std::string ResourceProfile;  // resource_profile
  std::string Compute;          // "", "cpu", "nvidia", "amd" or "intel"
  std::vector<ServiceConfig> Services;
  // With no services, `services` is written as null rather than []. Decoding sets it when the
  // key was absent or null, so such a file is written back the way it came.
  bool ServicesNull = false;

  base::json::OJson toJson() const;
  bool operator==(const NodeConfig&) const = default;
};

// The offer key of the connected endpoint a service names (see connectorLocalOfferKey).
std::string connectorLocalOfferKey(const std::vector<std::string>& capabilities,
                                   const ServiceConfig& service);

// Strict decoding of one NodeConfig value: keys the records do not define and wrong types are
// refused; null leaves the target unchanged.
base::Status decodeNodeConfig(const base::json::Json& v, NodeConfig& out);

// The compute setting: "" (automatic), "nvidia", "amd", "intel" or "cpu".
bool ValidCompute(std::string_view compute);

// Success or the first violated rule.
base::Status ValidateNodeConfig(const NodeConfig& config);

// Reads, strictly decodes and validates the file. Read failures come back unchanged (a missing
// file stays recognisable with isNotExist()).
base::Result<NodeConfig> LoadNodeConfig(const std::string& path);

// Validates and atomically replaces the file (2-space indented JSON and a newline, mode 0600;
// the folder is created 0700 when missing).
base::Status SaveNodeConfig(const std::string& path, const NodeConfig& config);
// The name prefix of SaveNodeConfig's temporary files, beside the file.
inline constexpr std::string_view kNodeConfigTempPrefix = ".node-config-";

}  // namespace tovrel::provider
