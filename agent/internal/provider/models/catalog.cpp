#include "agent/internal/provider/models/catalog.h"

#include <set>

#include "agent/internal/base/json_record.h"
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
using json::field;
using json::OJson;

// ---- the records ----

namespace {

constexpr auto kStrict = json::Unknown::kRefuse;

constexpr auto kArtifact = json::record<CatalogModelArtifact>(
    "CatalogModelArtifact", kStrict, field("filename", &CatalogModelArtifact::Filename),
    field("sha256", &CatalogModelArtifact::SHA256), field("size_bytes", &CatalogModelArtifact::SizeBytes),
    field("distribution", &CatalogModelArtifact::Distribution),
    field("download_urls", &CatalogModelArtifact::DownloadURLs, json::Empty::kOmitted));

constexpr auto kRuntime = json::record<CatalogRuntimeRequirement>(
    "CatalogRuntimeRequirement", kStrict, field("engine", &CatalogRuntimeRequirement::Engine),
    field("runtime_version", &CatalogRuntimeRequirement::RuntimeVersion),
    field("backend_manifest", &CatalogRuntimeRequirement::BackendManifest));

constexpr auto kLicense = json::record<CatalogModelLicense>(
    "CatalogModelLicense", kStrict, field("spdx_id", &CatalogModelLicense::SPDXID),
    field("url", &CatalogModelLicense::URL),
    field("redistribution_ok", &CatalogModelLicense::RedistributionOK),
    field("acceptance_required", &CatalogModelLicense::AcceptanceRequired));

constexpr auto kPlatform = json::record<CatalogModelPlatform>(
    "CatalogModelPlatform", kStrict, field("os", &CatalogModelPlatform::OS),
    field("architecture", &CatalogModelPlatform::Architecture),
    field("accelerator", &CatalogModelPlatform::Accelerator),
    field("backend_variant", &CatalogModelPlatform::BackendVariant));

constexpr auto kSpec = json::record<CatalogModelSpec>(
    "CatalogModelSpec", kStrict, field("key", &CatalogModelSpec::Key),
    field("display_name", &CatalogModelSpec::DisplayName), field("publisher", &CatalogModelSpec::Publisher),
    field("summary", &CatalogModelSpec::Summary), field("personal_slug", &CatalogModelSpec::PersonalSlug),
    field("service", &CatalogModelSpec::Service), field("family", &CatalogModelSpec::Family),
    field("quantization", &CatalogModelSpec::Quantization),
    field("default_context_size", &CatalogModelSpec::DefaultContextSize),
    field("maximum_context_size", &CatalogModelSpec::MaximumContextSize),
    field("minimum_memory_bytes", &CatalogModelSpec::MinimumMemoryBytes),
    field("recommended_memory_bytes", &CatalogModelSpec::RecommendedMemoryBytes),
    field("artifact", &CatalogModelSpec::Artifact, json::Empty::kWritten, kArtifact),
    field("runtime", &CatalogModelSpec::Runtime, json::Empty::kWritten, kRuntime),
    field("license", &CatalogModelSpec::License, json::Empty::kWritten, kLicense),
    field("platforms", &CatalogModelSpec::Platforms, json::Empty::kWritten, kPlatform));

constexpr auto kCatalog =
    json::record<ModelCatalog>("ModelCatalog", kStrict, field("schema_version", &ModelCatalog::SchemaVersion),
                               field("revision", &ModelCatalog::Revision),
                               field("models", &ModelCatalog::Models, json::Empty::kWritten, kSpec));

}  // namespace

OJson CatalogModelArtifact::toJson() const { return json::encode(*this, kArtifact); }
OJson CatalogRuntimeRequirement::toJson() const { return json::encode(*this, kRuntime); }
OJson CatalogModelLicense::toJson() const { return json::encode(*this, kLicense); }
OJson CatalogModelPlatform::toJson() const { return json::encode(*this, kPlatform); }
OJson CatalogModelSpec::toJson() const { return json::encode(*this, kSpec); }
OJson ModelCatalog::toJson() const { return json::encode(*this, kCatalog); }

// ---- decoding ----

namespace {

constexpr std::string_view kDecodeWhat = "decode model catalog";

bool onlyJsonSpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

base::Result<ModelCatalog> DecodeModelCatalog(std::string_view text) {
  // The document is decoded into its record before anything after it is looked at, so a bad
  // record is reported ahead of trailing data.
  auto first = json::parseFirst(text);
  if (!first) return base::failWrap(kDecodeWhat, first.error());
  ModelCatalog catalog;
  if (auto st = json::decodeInto(first->value, kCatalog, catalog); !st) {
    return base::failWrap(kDecodeWhat, st.error());
  }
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
