#include "agent/internal/provider/controlproto/node_config.h"

#include "agent/internal/base/files.h"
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
using json::putOmitEmpty;

// ---- encoding ----

OJson ServiceSource::toJson() const {
  OJson o = OJson::object();
  o["type"] = Type;
  putOmitEmpty(o, "model_key", ModelKey);
  putOmitEmpty(o, "base_url", BaseURL);
  putOmitEmpty(o, "credential_ref", CredentialRef);
  putOmitEmpty(o, "backend_model", BackendModel);
  return o;
}

OJson ServiceConfig::toJson() const {
  OJson o = OJson::object();
  o["id"] = ID;
  o["kind"] = Kind;
  o["enabled"] = Enabled;
  o["source"] = Source.toJson();
  o["personal_slug"] = PersonalSlug;
  o["share_mode"] = ShareMode;
  putOmitEmpty(o, "unshielded_acknowledged", UnshieldedAcknowledged);
  o["context_size"] = ContextSize;
  o["max_concurrency"] = MaxConcurrency;
  return o;
}

OJson NodeConfig::toJson() const {
  OJson o = OJson::object();
  o["schema_version"] = SchemaVersion;
  o["revision"] = Revision;
  o["resource_profile"] = ResourceProfile;
  putOmitEmpty(o, "compute", Compute);
  if (Services.empty() && ServicesNull) {
    o["services"] = nullptr;
  } else {
    OJson list = OJson::array();
    for (const auto& s : Services) list.push_back(s.toJson());
    o["services"] = std::move(list);
  }
  return o;
}

// ---- decoding ----

namespace {

Status decodeServiceSource(const Json& v, ServiceSource& out) {
  return json::ObjectReader(v, json::Unknown::kRefuse, "ServiceSource")
      .field("type", out.Type)
      .field("model_key", out.ModelKey)
      .field("base_url", out.BaseURL)
      .field("credential_ref", out.CredentialRef)
      .field("backend_model", out.BackendModel)
      .finish();
}

Status decodeServiceConfig(const Json& v, ServiceConfig& out) {
  return json::ObjectReader(v, json::Unknown::kRefuse, "ServiceConfig")
      .field("id", out.ID)
      .field("kind", out.Kind)
      .field("enabled", out.Enabled)
      .nested("source", [&](const Json& s) { return decodeServiceSource(s, out.Source); })
      .field("personal_slug", out.PersonalSlug)
      .field("share_mode", out.ShareMode)
      .field("unshielded_acknowledged", out.UnshieldedAcknowledged)
      .field("context_size", out.ContextSize)
      .field("max_concurrency", out.MaxConcurrency)
      .finish();
}

}  // namespace

Status decodeNodeConfig(const Json& v, NodeConfig& out) {
  json::ObjectReader r(v, json::Unknown::kRefuse, "NodeConfig");
  r.field("schema_version", out.SchemaVersion)
      .field("revision", out.Revision)
      .field("resource_profile", out.ResourceProfile)
      .field("compute", out.Compute);
  if (v.is_object() && !r.hasValue("services")) {
    out.Services.clear();
    out.ServicesNull = true;
  }
  r.nested("services", [&](const Json& list) -> Status {
    if (list.is_null()) return {};
    std::vector<ServiceConfig> services;
    TOVREL_TRYV(json::forEachElement(list, "services", [&](const Json& e) {
      services.emplace_back();
      return decodeServiceConfig(e, services.back());
    }));
    out.Services = std::move(services);
    out.ServicesNull = false;
    return {};
  });
  return r.finish();
}

// ---- validation ----

namespace {

Status validateManagedSource(const ServiceConfig& s, const std::string& id) {
  if (s.UnshieldedAcknowledged) return fail("service " + id + " acknowledges Unshielded on a managed source");
  if (!validLocalIdentifier(s.Source.ModelKey, 160))
    return fail("service " + id + " has an invalid managed model key");
  if (!s.Source.BaseURL.empty() || !s.Source.CredentialRef.empty() || !s.Source.BackendModel.empty()) {
    return fail("service " + id + " has connected-endpoint fields on managed source");
  }
  return {};
}

Status validateConnectedSource(const ServiceConfig& s, const std::string& id) {
  if (!s.UnshieldedAcknowledged)
    return fail("service " + id + " requires explicit Unshielded acknowledgement");
  if (!s.Source.ModelKey.empty())
    return fail("service " + id + " has managed model key on connected endpoint source");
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
  if (s.ContextSize < 1 || s.ContextSize > kMaxServiceContextSize) {
    return fail("service " + id + " has an invalid context size");
  }
  if (s.MaxConcurrency < 1 || s.MaxConcurrency > kMaxServiceConcurrency) {
    return fail("service " + id + " has an invalid max concurrency");
  }
  return {};
}

}  // namespace

bool ValidCompute(std::string_view compute) {
  return compute.empty() || compute == "nvidia" || compute == "amd" || compute == "intel" || compute == "cpu";
}

Status ValidateNodeConfig(const NodeConfig& config) {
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
  std::string text = TOVREL_TRY(base::readFileBounded(path, kMaxNodeConfigFileBytes));
  NodeConfig config;
  TOVREL_TRYV(decodeStrictDocument(text, "decode node config", json::Trailing::kRefuseAnyValue,
                                   [&](const Json& v) { return decodeNodeConfig(v, config); }));
  TOVREL_TRYV(ValidateNodeConfig(config));
  return config;
}

Status SaveNodeConfig(const std::string& path, const NodeConfig& config) {
  if (base::trimSpace(path).empty()) return fail("node config path is required");
  TOVREL_TRYV(ValidateNodeConfig(config));
  const std::string data = json::dumpIndented(config.toJson(), 2) + "\n";
  if (auto st = base::makeDirs(base::dirName(path), 0700); !st) {
    return base::failWrap("create node config directory", st.error());
  }
  base::AtomicWriteOptions opts;
  opts.mode = 0600;
  opts.sync = true;
  opts.tempPrefix = std::string(kNodeConfigTempPrefix);
  opts.what = "node config";
  return base::writeFileAtomic(path, data, opts);
}

std::string connectorLocalOfferKey(const std::vector<std::string>& capabilities,
                                   const ServiceConfig& service) {
  return connectorLocalOfferKey(capabilities, service.ID, service.Source.BaseURL, service.Source.BackendModel,
                                service.ContextSize);
}

}  // namespace tovrel::provider
