// The model catalog: the models the agent offers for download and may share with everyone on the
// service ("listed" models), its records, strict decoding and validation. A catalog is a plain
// value, decoded from any JSON text or from the document built into the agent; once validated it
// is shared read-only. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace tovrel::provider {

inline constexpr int64_t kModelCatalogSchemaVersion = 1;
inline constexpr int64_t kMaxCatalogContextSize = 1048576;
inline constexpr std::string_view kDistributionDirectDownload = "direct_download";
inline constexpr std::string_view kDistributionExternalDownload = "external_download";
inline constexpr std::string_view kCatalogEngineLlamaCpp = "llama.cpp";

// A model file. The same record describes the engine self-test's diagnostic model.
struct CatalogModelArtifact {
  std::string Filename;                   // filename: base name of a .gguf file
  std::string SHA256;                     // sha256: 64 lower-case hex digits
  int64_t SizeBytes = 0;                  // size_bytes: exact file size
  std::string Distribution;               // distribution: "direct_download" or "external_download"
  std::vector<std::string> DownloadURLs;  // download_urls, omitted when empty

  base::json::OJson toJson() const;
  bool operator==(const CatalogModelArtifact&) const = default;
};

struct CatalogRuntimeRequirement {
  std::string Engine;           // engine: "llama.cpp"
  std::string RuntimeVersion;   // runtime_version: the engine release, e.g. "b10069"
  std::string BackendManifest;  // backend_manifest: e.g. "llama.cpp-b10069"

  base::json::OJson toJson() const;
  bool operator==(const CatalogRuntimeRequirement&) const = default;
};

struct CatalogModelLicense {
  std::string SPDXID;  // spdx_id
  std::string URL;     // url: https page of the licence text
  bool RedistributionOK = false;
  bool AcceptanceRequired = false;

  base::json::OJson toJson() const;
  bool operator==(const CatalogModelLicense&) const = default;
};

struct CatalogModelPlatform {
  std::string OS;              // os
  std::string Architecture;    // architecture
  std::string Accelerator;     // accelerator
  std::string BackendVariant;  // backend_variant: the engine build variant for this platform

  base::json::OJson toJson() const;
  bool operator==(const CatalogModelPlatform&) const = default;
};

struct CatalogModelSpec {
  std::string Key;  // stable key; the public identifier of a model shared with everyone
  std::string DisplayName;
  std::string Publisher;
  std::string Summary;
  std::string PersonalSlug;  // default slug of the personal address "my/<slug>"
  std::string Service;       // "llm"
  std::string Family;
  std::string Quantization;
  int64_t DefaultContextSize = 0;
  int64_t MaximumContextSize = 0;
  int64_t MinimumMemoryBytes = 0;
  int64_t RecommendedMemoryBytes = 0;
  CatalogModelArtifact Artifact;
  CatalogRuntimeRequirement Runtime;
  CatalogModelLicense License;
  std::vector<CatalogModelPlatform> Platforms;

  base::json::OJson toJson() const;
  bool operator==(const CatalogModelSpec&) const = default;
};

struct ModelCatalog {
  int64_t SchemaVersion = 0;
  uint64_t Revision = 0;
  std::vector<CatalogModelSpec> Models;  // document order

  base::json::OJson toJson() const;
  bool operator==(const ModelCatalog&) const = default;
};

// Strict decoding (undefined keys refused at any depth, "decode model catalog: <cause>"), then the
// trailing-data check (an empty object or null after the document gives "decode model catalog:
// trailing data", anything else but white space "decode model catalog trailing data: <cause>"),
// then ValidateModelCatalog, whose error comes back unchanged.
base::Result<ModelCatalog> DecodeModelCatalog(std::string_view text);

// Success, or the first rule the catalog breaks.
base::Status ValidateModelCatalog(const ModelCatalog& catalog);

// The artifact rules of one model: file name, digest, distribution and download URLs.
base::Status validateCatalogArtifact(std::string_view modelKey, const CatalogModelArtifact& artifact);

// Trimmed text that parses as an absolute https URL with a host and no user information.
bool validHTTPSURL(std::string_view text);

// os linux/darwin/windows, architecture amd64/arm64 and a known accelerator, each on its own.
bool supportedCatalogPlatform(const CatalogModelPlatform& platform);

// The first model whose key equals key exactly.
std::optional<CatalogModelSpec> catalogModel(const ModelCatalog& catalog, std::string_view key);

// The catalog built into the agent, decoded on the first call; every call returns the same
// result (catalog or error). Which file is built in is chosen at build time (TOVREL_MODEL_CATALOG).
const base::Result<ModelCatalog>& EmbeddedModelCatalog();

}  // namespace tovrel::provider
