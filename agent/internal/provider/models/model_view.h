// The rows of the model list that the app shows: one per catalog model offered on this host (with
// its fit to the host's memory and its download state) and one per unlisted GGUF file found on the
// computer. Plain values and pure functions apart from reading partial downloads; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/json.h"
#include "agent/internal/provider/common/host_types.h"
#include "agent/internal/provider/models/catalog.h"
#include "agent/internal/provider/models/library.h"

namespace tovrel::provider {

inline constexpr std::string_view kModelFitGood = "good";
inline constexpr std::string_view kModelFitSlow = "slow";
inline constexpr std::string_view kModelFitNo = "no";

struct ModelView {
  std::string Key;  // catalog key, or the local key of an unlisted file
  std::string DisplayName;
  int64_t SizeBytes = 0;
  bool Selected = false;  // set by the controller for the configured model
  bool Listed = false;
  bool Installed = false;
  int64_t DownloadedBytes = 0;  // downloaded_bytes, omitted when 0
  std::string Publisher;        // omitted when empty, as are the other texts below
  std::string Summary;
  std::string PersonalSlug;
  int64_t MemoryBytes = 0;     // the catalog's recommended memory, omitted when 0
  std::string Fit;             // "good", "slow" or "no"
  bool Recommended = false;    // omitted when false
  std::string License;         // SPDX identifier
  std::string LicenseURL;      // license_url
  int64_t MaxContextSize = 0;  // max_context_size, omitted when 0

  base::json::OJson toJson() const;
  bool operator==(const ModelView&) const = default;
};

// One row per catalog model that has a platform for the host's os and architecture, in catalog
// order, with at most one row recommended. Never fails: an unreadable partial download counts as
// 0 bytes.
std::vector<ModelView> catalogModelViews(const ModelCatalog& catalog, const std::vector<LocalModel>& files,
                                         std::string_view stateDirectory, const HardwareInfo& hardware,
                                         const HostMemoryInfo& memory);

// The first file with the artifact's size and, regardless of case, its file name.
std::optional<LocalModel> catalogModelFile(const std::vector<LocalModel>& files,
                                           const CatalogModelSpec& model);

// One row per file that no catalog artifact claims, sorted by lower-cased display name.
std::vector<ModelView> otherModelViews(const ModelCatalog& catalog, const std::vector<LocalModel>& files);

// A personal slug made from a display name: lower-case letters and digits, runs of anything else
// turned into one '_', no leading digit, at most 41 characters; "local" when nothing is left.
std::string suggestedPersonalSlug(std::string_view displayName);

}  // namespace tovrel::provider
