/*
 * Translates the node config between JSON and its structs, checks it, and loads and saves it as a
 * file. The record tables drive both directions, so each key is spelled once for encoding and
 * decoding. Decoding covers only the shape of the JSON; the meaning of the values is left to
 * ValidateNodeConfig, which stops at the first violated rule. LoadNodeConfig reads, decodes and
 * then validates, and SaveNodeConfig validates before it touches the disk, so both hold a config
 * to the same rules.
 */
#include "agent/internal/provider/controlproto/node_config.h"

#include "agent/internal/base/files.h"
#include "agent/internal/base/json_record.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/common/strict_json.h"

namespace tovrel::provider {

namespace json = base::json;
using base::fail;
using base::quote;
using base::Status;
using json::Json;
using json::OJson;

// ---- the records ----

namespace {

using json::Empty;
using json::field;

// Unknown keys are refused. The members marked kOmitted are left out when empty, so a managed
// source is written with just its type and model_key and without the endpoint fields.
constexpr auto kServiceSource =
    json::record<ServiceSource>("ServiceSource", json::Unknown::kRefuse, field("type", &ServiceSource::Type),
                                field("model_key", &ServiceSource::ModelKey, Empty::kOmitted),
                                field("base_url", &ServiceSource::BaseURL, Empty::kOmitted),
                                field("credential_ref", &ServiceSource::CredentialRef, Empty::kOmitted),
                                field("backend_model", &ServiceSource::BackendModel, Empty::kOmitted));

// The source is decoded through its own table, so an unknown key inside it is refused as well.
// personal_slug is not marked kOmitted and is written even when empty.
constexpr auto kServiceConfig = json::record<ServiceConfig>(
    "ServiceConfig", json::Unknown::kRefuse, field("id", &ServiceConfig::ID),
    field("kind", &ServiceConfig::Kind), field("enabled", &ServiceConfig::Enabled),
    field("source", &ServiceConfig::Source, Empty::kWritten, kServiceSource),
    field("personal_slug", &ServiceConfig::PersonalSlug), field("share_mode", &ServiceConfig::ShareMode),
    field("unshielded_acknowledged", &ServiceConfig::UnshieldedAcknowledged, Empty::kOmitted),
    field("context_size", &ServiceConfig::ContextSize),
    field("max_concurrency", &ServiceConfig::MaxConcurrency));

// With no services, `services` is written as null when it was read that way (absent or null).
void writeServices(OJson& o, const char* key, const NodeConfig& config) {
  // The flag counts only while the list is empty: a config read with null and then given a service
  // is written as a list. One that was read with [] has the flag off and is written as [] again.
  if (config.Services.empty() && config.ServicesNull) {
    o[key] = nullptr;
  } else {
    o[key] = json::encodeList(config.Services, kServiceConfig);
  }
}

void readServices(const Json& object, json::ObjectReader& r, std::string_view key, NodeConfig& out) {
  // Handles an absent key and an explicit null alike. Clearing matters when out already holds
  // services, which would otherwise survive a document that has none.
  if (object.is_object() && !r.hasValue(key)) {
    out.Services.clear();
    out.ServicesNull = true;
  }
  r.nested(key, [&](const Json& list) -> Status {
    // Null was dealt with above; returning here keeps ServicesNull set.
    if (list.is_null()) return {};
    TOVREL_TRYV(json::decodeList(list, key, kServiceConfig, out.Services));
    // Reached only after the whole list has decoded, including an empty one, which is how [] is
    // told apart from null.
    out.ServicesNull = false;
    return {};
  });
}

// services needs a hook instead of a plain field because it must remember whether an empty list
// was null. Hook and fields are written in the order given here.
constexpr auto kNodeConfig = json::record<NodeConfig>(
    "NodeConfig", json::Unknown::kRefuse, field("schema_version", &NodeConfig::SchemaVersion),
    field("revision", &NodeConfig::Revision), field("resource_profile", &NodeConfig::ResourceProfile),
    field("compute", &NodeConfig::Compute, Empty::kOmitted),
    json::hook("services", writeServices, readServices));

}  // namespace

OJson ServiceSource::toJson() const { return json::encode(*this, kServiceSource); }
OJson ServiceConfig::toJson() const { return json::encode(*this, kServiceConfig); }
OJson NodeConfig::toJson() const { return json::encode(*this, kNodeConfig); }

// A config with revision 0 or an unknown profile still decodes; callers must run
// ValidateNodeConfig before relying on the values.
Status decodeNodeConfig(const Json& v, NodeConfig& out) { return json::decodeInto(v, kNodeConfig, out); }

// ---- validation ----

namespace {

// The id arrives already quoted and goes into the messages as it is. Fields that belong to the
// other source type are refused rather than ignored, here and in validateConnectedSource.
Status validateManagedSource(const ServiceConfig& s, const std::string& id) {
  if (s.UnshieldedAcknowledged) return fail("service " + id + " acknowledges Unshielded on a managed source");
  if (!validLocalIdentifier(s.Source.ModelKey, 160))
    return fail("service " + id + " has an invalid managed model key");
  if (!s.Source.BaseURL.empty() || !s.Source.CredentialRef.empty() || !s.Source.BackendModel.empty()) {
    return fail("service " + id + " has connected-endpoint fields on managed source");
  }
  return {};
}

// The reverse of the managed rules: the acknowledgement must be set and the model key must be
// empty.
Status validateConnectedSource(const ServiceConfig& s, const std::string& id) {
  if (!s.UnshieldedAcknowledged)
    return fail("service " + id + " requires explicit Unshielded acknowledgement");
  if (!s.Source.ModelKey.empty())
    return fail("service " + id + " has managed model key on connected endpoint source");
  // The URL is required, so an empty one goes to the check too, unlike the credential reference
  // and backend model below, which may be empty. The check's own error is kept behind the prefix
  // that names the service.
  if (auto url = validateLoopbackBackendURL(s.Source.BaseURL); !url) {
    const std::string prefix = "service " + id + " has invalid connected endpoint";
    return std::unexpected(base::Error::wrap(prefix, url.error()));
  }
  if (!s.Source.CredentialRef.empty() && !validCredentialRef(s.Source.CredentialRef)) {
    return fail("service " + id + " has an invalid credential reference");
  }
  if (!s.Source.BackendModel.empty() && !validBackendModel(s.Source.BackendModel)) {
    return fail("service " + id + " has an invalid backend model");
  }
  return {};
}

// The index is used only while the id is not known to be valid; it counts from 0, so the first
// service is reported as "service 0". All later messages name the service by its quoted id.
Status validateService(const ServiceConfig& s, size_t index) {
  if (!validLocalIdentifier(s.ID, 64)) return fail("service " + std::to_string(index) + " has an invalid id");
  const std::string id = quote(s.ID);
  if (s.Kind != kServiceKindLLM) {
    return fail("service " + id + " has unsupported kind " + quote(s.Kind) +
                " in node config schema version " + std::to_string(kNodeConfigSchemaVersion));
  }
  if (!s.PersonalSlug.empty() && !validPersonalSlug(s.PersonalSlug)) {
    return fail("service " + id + " has an invalid personal slug");
  }
  if (s.ShareMode != kShareModeOwnerOnly && s.ShareMode != kShareModeNetworkFree) {
    return fail("service " + id + " has unsupported share mode " + quote(s.ShareMode));
  }
  // Runs before the source type itself is checked, so a network-free service with an unknown type
  // gets this message and not the one about its type.
  if (s.ShareMode == kShareModeNetworkFree && s.Source.Type != kSourceManagedModel) {
    return fail(
        "service " + id +
        " shares a connected server with everyone; only a model run inside Tovrel can be shared that way");
  }
  if (s.Source.Type == kSourceManagedModel) {
    TOVREL_TRYV(validateManagedSource(s, id));
  } else if (s.Source.Type == kSourceConnectedEndpoint) {
    TOVREL_TRYV(validateConnectedSource(s, id));
  } else {
    return fail("service " + id + " has unsupported source type " + quote(s.Source.Type));
  }
  // Both ends of the range are allowed. This is the config's own limit: config.update has a lower
  // one for sharing, so a size of 1000001 passes here and is refused there.
  if (s.ContextSize < 1 || s.ContextSize > kMaxServiceContextSize) {
    return fail("service " + id + " has an invalid context size");
  }
  if (s.MaxConcurrency < 1 || s.MaxConcurrency > kMaxServiceConcurrency) {
    return fail("service " + id + " has an invalid max concurrency");
  }
  return {};
}

}  // namespace

// Empty is valid and means that no choice was made. The names are matched exactly, so "CPU" is
// refused.
bool ValidCompute(std::string_view compute) {
  return compute.empty() || compute == "nvidia" || compute == "amd" || compute == "intel" || compute == "cpu";
}

Status ValidateNodeConfig(const NodeConfig& config) {
  // Checked first because the other rules describe this schema version only; another version is
  // reported as such and not as some bad field.
  if (config.SchemaVersion != kNodeConfigSchemaVersion) {
    return fail("unsupported node config schema version " + std::to_string(config.SchemaVersion));
  }
  if (config.Revision < 1) return fail("node config revision must be positive");
  if (config.ResourceProfile != kResourceProfileBalanced &&
      config.ResourceProfile != kResourceProfileEfficiency &&
      config.ResourceProfile != kResourceProfilePerformance) {
    return fail("unsupported resource profile " + quote(config.ResourceProfile));
  }
  if (!ValidCompute(config.Compute)) return fail("unsupported compute choice " + quote(config.Compute));
  // A list of exactly the maximum passes. Checking the count before the loop also bounds the work
  // done on the services.
  if (config.Services.size() > kMaxNodeConfigServices) {
    return fail("node config has more than " + std::to_string(kMaxNodeConfigServices) + " services");
  }
  for (size_t i = 0; i < config.Services.size(); ++i) {
    TOVREL_TRYV(validateService(config.Services[i], i));
  }
  return {};
}

// ---- the file ----

base::Result<NodeConfig> LoadNodeConfig(const std::string& path) {
  // The size limit applies while reading, so an oversized file fails before any of it is parsed.
  std::string text = TOVREL_TRY(base::readFileBounded(path, kMaxNodeConfigFileBytes));
  NodeConfig config;
  // Any further value after the config makes the load fail, as does an unknown key. Errors from
  // this step start with "decode node config".
  TOVREL_TRYV(decodeStrictDocument(text, "decode node config", json::Trailing::kRefuseAnyValue,
                                   [&](const Json& v) { return decodeNodeConfig(v, config); }));
  // A hand-edited file can be well-formed and still break a rule; callers get either a config that
  // passed or an error.
  TOVREL_TRYV(ValidateNodeConfig(config));
  return config;
}

Status SaveNodeConfig(const std::string& path, const NodeConfig& config) {
  // Only the blank test uses the trimmed path; the file is written to the path as given.
  if (base::trimSpace(path).empty()) return fail("node config path is required");
  // Must come before the directory and file are created: a refused config leaves the existing file
  // as it was.
  TOVREL_TRYV(ValidateNodeConfig(config));
  const std::string data = json::dumpIndented(config.toJson(), 2) + "\n";
  // A directory created here is open to its owner only, in line with the 0600 mode of the file.
  if (auto st = base::makeDirs(base::dirName(path), 0700); !st) {
    return base::failWrap("create node config directory", st.error());
  }
  // The file is replaced as a whole, so a reader finds either the old config or the new one. The
  // temporary file carries a fixed name prefix that tells it from the config itself.
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.sync = true;
  opts.tempPrefix = std::string(kNodeConfigTempPrefix);
  opts.what = "node config";
  return base::writeFileAtomic(path, data, opts);
}

// Passes on only the service's id, endpoint, backend model and context size. Its share mode, slug
// and concurrency are not part of the call, so changing them does not change the inputs of the
// key.
std::string connectorLocalOfferKey(const std::vector<std::string>& capabilities,
                                   const ServiceConfig& service) {
  return connectorLocalOfferKey(capabilities, service.ID, service.Source.BaseURL, service.Source.BackendModel,
                                service.ContextSize);
}

}  // namespace tovrel::provider
