#include "agent/internal/provider/models/catalog.h"

#include <set>

#include "agent/internal/base/text.h"
#include "agent/internal/base/url.h"
#include "agent/internal/provider/common/download_url.h"
#include "agent/internal/provider/controlproto/node_config.h"

namespace tovrel::embedded {
extern const std::string_view model_catalog_json;
}

namespace tovrel::provider {

namespace json = base::json;
using base::fail;
using base::quote;
using base::Status;
using json::Json;
using json::OJson;

// ---- encoding ----

OJson CatalogModelArtifact::toJson() const {
  OJson o = OJson::object();
  o["filename"] = Filename;
  o["sha256"] = SHA256;
  o["size_bytes"] = SizeBytes;
  o["distribution"] = Distribution;
  json::putOmitEmpty(o, "download_urls", DownloadURLs);
  return o;
}

OJson CatalogRuntimeRequirement::toJson() const {
  return OJson{
      {"engine", Engine}, {"runtime_version", RuntimeVersion}, {"backend_manifest", BackendManifest}};
}

OJson CatalogModelLicense::toJson() const {
  return OJson{{"spdx_id", SPDXID},
               {"url", URL},
               {"redistribution_ok", RedistributionOK},
               {"acceptance_required", AcceptanceRequired}};
}

OJson CatalogModelPlatform::toJson() const {
  return OJson{{"os", OS},
               {"architecture", Architecture},
               {"accelerator", Accelerator},
               {"backend_variant", BackendVariant}};
}

OJson CatalogModelSpec::toJson() const {
  OJson o = OJson::object();
  o["key"] = Key;
  o["display_name"] = DisplayName;
  o["publisher"] = Publisher;
  o["summary"] = Summary;
  o["personal_slug"] = PersonalSlug;
  o["service"] = Service;
  o["family"] = Family;
  o["quantization"] = Quantization;
  o["default_context_size"] = DefaultContextSize;
  o["maximum_context_size"] = MaximumContextSize;
  o["minimum_memory_bytes"] = MinimumMemoryBytes;
  o["recommended_memory_bytes"] = RecommendedMemoryBytes;
  o["artifact"] = Artifact.toJson();
  o["runtime"] = Runtime.toJson();
  o["license"] = License.toJson();
  OJson platforms = OJson::array();
  for (const auto& p : Platforms) platforms.push_back(p.toJson());
  o["platforms"] = std::move(platforms);
  return o;
}

OJson ModelCatalog::toJson() const {
  OJson o = OJson::object();
  o["schema_version"] = SchemaVersion;
  o["revision"] = Revision;
  OJson models = OJson::array();
  for (const auto& m : Models) models.push_back(m.toJson());
  o["models"] = std::move(models);
  return o;
}

// ---- decoding ----

namespace {

constexpr std::string_view kDecodeWhat = "decode model catalog";

Status decodeArtifact(const Json& v, CatalogModelArtifact& out) {
  return json::ObjectReader(v, json::Unknown::kRefuse, "CatalogModelArtifact")
      .field("filename", out.Filename)
      .field("sha256", out.SHA256)
      .field("size_bytes", out.SizeBytes)
      .field("distribution", out.Distribution)
      .field("download_urls", out.DownloadURLs)
      .finish();
}

Status decodeRuntime(const Json& v, CatalogRuntimeRequirement& out) {
  return json::ObjectReader(v, json::Unknown::kRefuse, "CatalogRuntimeRequirement")
      .field("engine", out.Engine)
      .field("runtime_version", out.RuntimeVersion)
      .field("backend_manifest", out.BackendManifest)
      .finish();
}

Status decodeLicense(const Json& v, CatalogModelLicense& out) {
  return json::ObjectReader(v, json::Unknown::kRefuse, "CatalogModelLicense")
      .field("spdx_id", out.SPDXID)
      .field("url", out.URL)
      .field("redistribution_ok", out.RedistributionOK)
      .field("acceptance_required", out.AcceptanceRequired)
      .finish();
}

Status decodePlatform(const Json& v, CatalogModelPlatform& out) {
  return json::ObjectReader(v, json::Unknown::kRefuse, "CatalogModelPlatform")
      .field("os", out.OS)
      .field("architecture", out.Architecture)
      .field("accelerator", out.Accelerator)
      .field("backend_variant", out.BackendVariant)
      .finish();
}

// A list of records; null empties it.
template <class T>
Status decodeList(const Json& v, std::string_view key, std::vector<T>& out,
                  Status (*decode)(const Json&, T&)) {
  std::vector<T> items;
  TOVREL_TRYV(json::forEachElement(v, key, [&](const Json& e) {
    items.emplace_back();
    return decode(e, items.back());
  }));
  out = std::move(items);
  return {};
}

Status decodeSpec(const Json& v, CatalogModelSpec& out) {
  return json::ObjectReader(v, json::Unknown::kRefuse, "CatalogModelSpec")
      .field("key", out.Key)
      .field("display_name", out.DisplayName)
      .field("publisher", out.Publisher)
      .field("summary", out.Summary)
      .field("personal_slug", out.PersonalSlug)
      .field("service", out.Service)
      .field("family", out.Family)
      .field("quantization", out.Quantization)
      .field("default_context_size", out.DefaultContextSize)
      .field("maximum_context_size", out.MaximumContextSize)
      .field("minimum_memory_bytes", out.MinimumMemoryBytes)
      .field("recommended_memory_bytes", out.RecommendedMemoryBytes)
      .nested("artifact", [&](const Json& a) { return decodeArtifact(a, out.Artifact); })
      .nested("runtime", [&](const Json& r) { return decodeRuntime(r, out.Runtime); })
      .nested("license", [&](const Json& l) { return decodeLicense(l, out.License); })
      .nested("platforms",
              [&](const Json& p) { return decodeList(p, "platforms", out.Platforms, decodePlatform); })
      .finish();
}

Status decodeCatalog(const Json& v, ModelCatalog& out) {
  return json::ObjectReader(v, json::Unknown::kRefuse, "ModelCatalog")
      .field("schema_version", out.SchemaVersion)
      .field("revision", out.Revision)
      .nested("models", [&](const Json& m) { return decodeList(m, "models", out.Models, decodeSpec); })
      .finish();
}

bool onlyJsonSpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

base::Result<ModelCatalog> DecodeModelCatalog(std::string_view text) {
  // The document is decoded into its record before anything after it is looked at, so a bad
  // record is reported ahead of trailing data.
  auto first = json::parseFirst(text);
  if (!first) return base::failWrap(kDecodeWhat, first.error());
  ModelCatalog catalog;
  if (auto st = decodeCatalog(first->value, catalog); !st) return base::failWrap(kDecodeWhat, st.error());
  if (!onlyJsonSpace(text.substr(first->end))) {
    auto whole = json::decodeDocument(text, kDecodeWhat, json::Trailing::kRefuseEmptyRecord);
    if (!whole) return std::unexpected(std::move(whole.error()));
    return fail(std::string(kDecodeWhat) + ": trailing data");
  }
  TOVREL_TRYV(ValidateModelCatalog(catalog));
  return catalog;
}

// ---- validation ----

namespace {

bool blankOrLonger(std::string_view text, size_t maxBytes) {
  return base::trimSpace(text).empty() || text.size() > maxBytes;
}

Status validatePlatforms(const CatalogModelSpec& m, const std::string& key) {
  if (m.Platforms.empty()) return fail("model " + key + " has no supported platforms");
  std::set<std::string> seen;
  for (const auto& p : m.Platforms) {
    if (!validLocalIdentifier(p.OS, 32) || !validLocalIdentifier(p.Architecture, 32) ||
        !validLocalIdentifier(p.Accelerator, 48) || !validLocalIdentifier(p.BackendVariant, 120)) {
      return fail("model " + key + " has invalid platform metadata");
    }
    const std::string triple = p.OS + "/" + p.Architecture + "/" + p.Accelerator;
    if (!supportedCatalogPlatform(p)) return fail("model " + key + " has unsupported platform " + triple);
    if (!seen.insert(triple).second) return fail("model " + key + " has duplicate platform " + quote(triple));
  }
  return {};
}

Status validateModel(const CatalogModelSpec& m, size_t index, std::set<std::string>& keys) {
  if (!validLocalIdentifier(m.Key, 160))
    return fail("model " + std::to_string(index) + " has an invalid key");
  const std::string key = quote(m.Key);
  if (!keys.insert(m.Key).second) return fail("duplicate model key " + key);
  if (blankOrLonger(m.DisplayName, 160)) return fail("model " + key + " has an invalid display name");
  if (blankOrLonger(m.Publisher, 80) || blankOrLonger(m.Summary, 200)) {
    return fail("model " + key + " has no publisher or summary");
  }
  if (!validPersonalSlug(m.PersonalSlug)) return fail("model " + key + " has an invalid personal slug");
  if (base::toLowerASCII(m.Key) != m.Key || base::hasPrefix(m.Key, "local_")) {
    return fail("model " + key + " has a key that cannot be a public address");
  }
  if (m.Service != kServiceKindLLM) {
    return fail("model " + key + " has unsupported service " + quote(m.Service) +
                " in catalog schema version " + std::to_string(kModelCatalogSchemaVersion));
  }
  if (!validLocalIdentifier(m.Family, 80) || !validLocalIdentifier(m.Quantization, 40)) {
    return fail("model " + key + " has invalid family or quantization metadata");
  }
  if (m.DefaultContextSize < 1 || m.MaximumContextSize < m.DefaultContextSize ||
      m.MaximumContextSize > kMaxCatalogContextSize) {
    return fail("model " + key + " has invalid context limits");
  }
  if (m.Artifact.SizeBytes < 1 || m.MinimumMemoryBytes < m.Artifact.SizeBytes ||
      m.RecommendedMemoryBytes < m.MinimumMemoryBytes) {
    return fail("model " + key + " has invalid artifact or memory sizes");
  }
  TOVREL_TRYV(validateCatalogArtifact(m.Key, m.Artifact));
  if (m.Runtime.Engine != kCatalogEngineLlamaCpp || !validLocalIdentifier(m.Runtime.RuntimeVersion, 80) ||
      !validLocalIdentifier(m.Runtime.BackendManifest, 160)) {
    return fail("model " + key + " has an invalid runtime requirement");
  }
  if (!validLocalIdentifier(m.License.SPDXID, 80) || !validHTTPSURL(m.License.URL)) {
    return fail("model " + key + " has invalid license metadata");
  }
  return validatePlatforms(m, key);
}

}  // namespace

Status ValidateModelCatalog(const ModelCatalog& catalog) {
  if (catalog.SchemaVersion != kModelCatalogSchemaVersion) {
    return fail("unsupported model catalog schema version " + std::to_string(catalog.SchemaVersion));
  }
  if (catalog.Revision == 0) return fail("model catalog revision must be positive");
  std::set<std::string> keys;
  for (size_t i = 0; i < catalog.Models.size(); ++i) TOVREL_TRYV(validateModel(catalog.Models[i], i, keys));
  return {};
}

Status validateCatalogArtifact(std::string_view modelKey, const CatalogModelArtifact& artifact) {
  const std::string key = quote(modelKey);
  const std::string name = base::trimSpace(artifact.Filename);
  if (name.empty() || name.find_first_of("/\\") != std::string::npos ||
      !base::hasSuffix(base::toLowerASCII(name), ".gguf")) {
    return fail("model " + key + " has an invalid artifact filename");
  }
  auto digest = base::hexDecode(artifact.SHA256);
  if (!digest || digest->size() != 32 || base::toLowerASCII(artifact.SHA256) != artifact.SHA256) {
    return fail("model " + key + " has an invalid artifact sha256");
  }
  if (artifact.Distribution == kDistributionDirectDownload) {
    if (artifact.DownloadURLs.empty()) return fail("model " + key + " has no direct download URL");
  } else if (artifact.Distribution == kDistributionExternalDownload) {
    if (artifact.DownloadURLs.size() != 1)
      return fail("model " + key + " must have one external download URL");
  } else {
    return fail("model " + key + " has unsupported distribution policy " + quote(artifact.Distribution));
  }
  for (const auto& url : artifact.DownloadURLs) {
    if (!validHTTPSURL(url) && !validateDownloadURL(url))
      return fail("model " + key + " has an invalid download URL");
  }
  return {};
}

bool validHTTPSURL(std::string_view text) {
  auto url = base::parseUrl(base::trimSpace(text));
  return url && url->scheme == "https" && !url->host.empty() && !url->hasUser;
}

bool supportedCatalogPlatform(const CatalogModelPlatform& platform) {
  static const std::set<std::string_view> kOS = {"linux", "darwin", "windows"};
  static const std::set<std::string_view> kArch = {"amd64", "arm64"};
  static const std::set<std::string_view> kAccelerators = {"cpu",   "cuda",   "rocm",    "sycl",
                                                           "metal", "vulkan", "directml"};
  return kOS.contains(platform.OS) && kArch.contains(platform.Architecture) &&
         kAccelerators.contains(platform.Accelerator);
}

std::optional<CatalogModelSpec> catalogModel(const ModelCatalog& catalog, std::string_view key) {
  for (const auto& m : catalog.Models) {
    if (m.Key == key) return m;
  }
  return std::nullopt;
}

const base::Result<ModelCatalog>& EmbeddedModelCatalog() {
  static const base::Result<ModelCatalog> catalog = DecodeModelCatalog(embedded::model_catalog_json);
  return catalog;
}

}  // namespace tovrel::provider
