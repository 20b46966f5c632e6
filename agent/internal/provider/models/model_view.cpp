/*
 * Builds the rows of the model list from the catalogue, the discovered files and the computer's
 * hardware. catalogModelViews makes a row for each catalogue model that supports the platform,
 * rates it with modelFit and finally lets markRecommended pick at most one; otherModelViews makes
 * rows for the files no catalogue entry claims. Both rely on claims to match a file with an entry,
 * so a claimed file does not show up again as a local one. Neither sets Selected.
 */
#include "agent/internal/provider/models/model_view.h"

#include <sys/stat.h>

#include <algorithm>

#include "agent/internal/base/files.h"
#include "agent/internal/base/json_record.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/agent_helpers.h"

namespace tovrel::provider {

namespace json = base::json;
using json::Empty;
using json::field;

namespace {

// Maps members to JSON names. The six fields up to installed carry no kOmitted mark; of the marked
// ones, a row from otherModelViews fills only personal_slug.
constexpr auto kModelView = json::record<ModelView>(
    "ModelView", json::Unknown::kRefuse, field("key", &ModelView::Key),
    field("display_name", &ModelView::DisplayName), field("size_bytes", &ModelView::SizeBytes),
    field("selected", &ModelView::Selected), field("listed", &ModelView::Listed),
    field("installed", &ModelView::Installed),
    field("downloaded_bytes", &ModelView::DownloadedBytes, Empty::kOmitted),
    field("publisher", &ModelView::Publisher, Empty::kOmitted),
    field("summary", &ModelView::Summary, Empty::kOmitted),
    field("personal_slug", &ModelView::PersonalSlug, Empty::kOmitted),
    field("memory_bytes", &ModelView::MemoryBytes, Empty::kOmitted),
    field("fit", &ModelView::Fit, Empty::kOmitted),
    field("recommended", &ModelView::Recommended, Empty::kOmitted),
    field("license", &ModelView::License, Empty::kOmitted),
    field("license_url", &ModelView::LicenseURL, Empty::kOmitted),
    field("max_context_size", &ModelView::MaxContextSize, Empty::kOmitted));

}  // namespace

json::OJson ModelView::toJson() const { return json::encode(*this, kModelView); }

namespace {

// 2 GiB of main memory set aside for the rest of the system. The int64_t operand matters: 2 << 30
// is 2^31, too large for a 32-bit int.
constexpr int64_t kFitHostReserveBytes = int64_t{2} << 30;

// One platform entry has to match both system and architecture; a model with an empty platform
// list is supported nowhere.
bool catalogModelSupports(const CatalogModelSpec& model, const HardwareInfo& hardware) {
  return std::any_of(model.Platforms.begin(), model.Platforms.end(), [&](const CatalogModelPlatform& p) {
    return p.OS == hardware.OS && p.Architecture == hardware.Arch;
  });
}

// The largest graphics memory of any card; 0 without one.
int64_t modelCapacity(const HardwareInfo& hardware) {
  // Memory is not added up across cards: two of 8 GiB count as 8 GiB.
  int64_t capacity = 0;
  for (const auto& gpu : hardware.GPUs) capacity = std::max(capacity, gpu.VRAMBytes);
  return capacity;
}

// Graphics memory is tested first, so a model that fits a card is good however little main memory
// there is. An unknown host total (0) gives slow, not no.
std::string_view modelFit(const CatalogModelSpec& model, int64_t capacity, int64_t hostTotalBytes) {
  // A sixteenth of headroom: a card of 16 GiB still fits a model that recommends 17 GiB.
  // (Both tests are arranged so that no sum can overflow.)
  if (capacity > 0 && capacity >= model.RecommendedMemoryBytes - capacity / 16) return kModelFitGood;
  // With 16 GiB of host memory 14 remain: a minimum of 14 GiB is slow, one of 15 GiB is no.
  if (hostTotalBytes > 0 && hostTotalBytes - kFitHostReserveBytes < model.MinimumMemoryBytes)
    return kModelFitNo;
  return kModelFitSlow;
}

// Matches by exact size and by file name without regard to ASCII case; the content is not hashed.
// A file with the right name but another size is therefore listed as a local model.
bool claims(const CatalogModelArtifact& artifact, const LocalModel& file) {
  return file.SizeBytes == artifact.SizeBytes &&
         base::equalFoldASCII(base::baseName(file.Path), artifact.Filename);
}

// Bytes of an interrupted download of the artifact, at most its size.
int64_t partialDownloadBytes(const CatalogModelArtifact& artifact, std::string_view stateDirectory) {
  const std::string part = base::joinPath(modelsDirectory(stateDirectory), artifact.Filename + ".part");
  struct stat st {};
  if (::stat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // The cap keeps reported progress from passing 100 percent when the partial file is longer than
  // the artifact.
  return std::min(static_cast<int64_t>(st.st_size), artifact.SizeBytes);
}

// Prefers the good fit with the largest memory need; without one, the slow fit with the smallest.
// Strict comparisons let the earlier row win a tie, and if no row fits, none is marked. best
// points into rows, so the vector must not grow in here.
void markRecommended(std::vector<ModelView>& rows) {
  ModelView* best = nullptr;
  for (auto& row : rows) {
    if (row.Fit == kModelFitGood && (best == nullptr || row.MemoryBytes > best->MemoryBytes)) best = &row;
  }
  if (best == nullptr) {
    for (auto& row : rows) {
      if (row.Fit == kModelFitSlow && (best == nullptr || row.MemoryBytes < best->MemoryBytes)) best = &row;
    }
  }
  if (best != nullptr) best->Recommended = true;
}

}  // namespace

std::vector<ModelView> catalogModelViews(const ModelCatalog& catalog, const std::vector<LocalModel>& files,
                                         std::string_view stateDirectory, const HardwareInfo& hardware,
                                         const HostMemoryInfo& memory) {
  const int64_t capacity = modelCapacity(hardware);
  std::vector<ModelView> rows;
  for (const auto& model : catalog.Models) {
    if (!catalogModelSupports(model, hardware)) continue;
    ModelView row;
    row.Key = model.Key;
    row.DisplayName = model.DisplayName;
    row.Publisher = model.Publisher;
    row.Summary = model.Summary;
    row.PersonalSlug = model.PersonalSlug;
    row.SizeBytes = model.Artifact.SizeBytes;
    row.Listed = true;
    row.MemoryBytes = model.RecommendedMemoryBytes;
    row.Fit = modelFit(model, capacity, memory.TotalBytes);
    row.License = model.License.SPDXID;
    row.LicenseURL = model.License.URL;
    row.MaxContextSize = model.MaximumContextSize;
    if (catalogModelFile(files, model)) {
      row.Installed = true;
    } else {
      row.DownloadedBytes = partialDownloadBytes(model.Artifact, stateDirectory);
    }
    rows.push_back(std::move(row));
  }
  // Has to wait until all rows exist, since the choice compares them with each other.
  markRecommended(rows);
  return rows;
}

std::optional<LocalModel> catalogModelFile(const std::vector<LocalModel>& files,
                                           const CatalogModelSpec& model) {
  // The first match wins, so with several copies the order of files decides; a list from
  // DiscoverGGUF yields the lowest path.
  for (const auto& file : files) {
    if (claims(model.Artifact, file)) return file;
  }
  return std::nullopt;
}

std::vector<ModelView> otherModelViews(const ModelCatalog& catalog, const std::vector<LocalModel>& files) {
  std::vector<ModelView> rows;
  for (const auto& file : files) {
    // Tests the whole catalogue, including entries that do not support this platform.
    const bool claimed = std::any_of(catalog.Models.begin(), catalog.Models.end(),
                                     [&](const CatalogModelSpec& m) { return claims(m.Artifact, file); });
    if (claimed) continue;
    ModelView row;
    row.Key = localModelKey(file.Path);
    row.DisplayName = modelDisplayName(file.Path);
    row.SizeBytes = file.SizeBytes;
    row.Installed = true;
    row.PersonalSlug = suggestedPersonalSlug(row.DisplayName);
    rows.push_back(std::move(row));
  }
  // Stable, so names equal apart from ASCII case keep the order of files.
  std::stable_sort(rows.begin(), rows.end(), [](const ModelView& a, const ModelView& b) {
    return base::toLowerASCII(a.DisplayName) < base::toLowerASCII(b.DisplayName);
  });
  return rows;
}

// Runs of other characters become one underscore, written only when a kept character follows, so
// none leads or trails. "Tiny-3.1 (8B)" gives "tiny_3_1_8b". Digits before the first letter are
// dropped: "7B Demo" gives "b_demo".
std::string suggestedPersonalSlug(std::string_view displayName) {
  // A threshold, not an exact limit: at 39 characters, one step can add an underscore and a
  // letter, giving 41.
  constexpr size_t kStopAt = 40;
  std::string slug;
  bool separatorPending = false;
  for (char32_t r : base::runes(displayName)) {
    // Only ASCII letters and digits are kept, so lower-casing needs only the runes whose lower
    // case is ASCII: A-Z, the Kelvin sign and the dotted capital I.
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if (r == U'\u212A') r = 'k';
    if (r == U'\u0130') r = 'i';
    const bool letter = r >= 'a' && r <= 'z';
    const bool digit = r >= '0' && r <= '9';
    if (letter || (digit && !slug.empty())) {
      if (separatorPending && !slug.empty()) slug.push_back('_');
      slug.push_back(static_cast<char>(r));
      separatorPending = false;
    } else {
      separatorPending = true;
    }
    if (slug.size() >= kStopAt) break;
  }
  // A name without any ASCII letter leaves nothing to keep, and the fallback ensures the result is
  // never empty.
  return slug.empty() ? "local" : slug;
}

}  // namespace tovrel::provider
