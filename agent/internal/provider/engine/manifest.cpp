/*
 * Turns the manifest text into checked values and picks a profile for a build. Reading goes from
 * JSON text through the record descriptions to plain structs, and validation then looks at
 * digests, sizes, duplicates and the links from profiles to builds. Profile choice is a separate
 * step that filters by variant and system, then by hardware, then by priority. No function here
 * changes shared state, so the calls depend only on their arguments and the embedded text.
 */
#include "agent/internal/provider/engine/manifest.h"

#include <algorithm>
#include <set>

#include "agent/internal/base/json_record.h"
#include "agent/internal/base/text.h"

namespace tovrel::embedded {
// A namespace-level const has internal linkage by default; extern makes this name refer to the
// definition in another translation unit.
extern const std::string_view engine_manifest_json;
}

namespace tovrel::provider {

namespace json = base::json;
using base::fail;
using base::quote;
using base::Result;
using base::Status;
using json::field;
using json::Json;

std::vector<BackendManifestArchive> BackendManifestBuild::archives() const {
  std::vector<BackendManifestArchive> all;
  all.reserve(1 + ExtraArchives.size());
  all.push_back({URL, ArchiveFormat, ArchiveSHA256, ArchiveBytes});
  all.insert(all.end(), ExtraArchives.begin(), ExtraArchives.end());
  return all;
}

int64_t BackendManifestBuild::DownloadBytes() const {
  int64_t total = 0;
  // Summing over archives() counts the main archive too: a main archive of 100 bytes with one
  // extra of 5 gives 105.
  for (const BackendManifestArchive& a : archives()) total += a.ArchiveBytes;
  return total;
}

std::string EmbeddedBackendManifest() { return std::string(embedded::engine_manifest_json); }

// ---- decoding ----

namespace {

// Passed to each record below, nested ones included, so an unknown key inside an extra archive
// fails the decoding just as one at the top level does.
constexpr auto kStrict = json::Unknown::kRefuse;

constexpr auto kArchive = json::record<BackendManifestArchive>(
    "BackendManifestArchive", kStrict, field("url", &BackendManifestArchive::URL),
    field("archive_format", &BackendManifestArchive::ArchiveFormat),
    field("archive_sha256", &BackendManifestArchive::ArchiveSHA256),
    field("archive_bytes", &BackendManifestArchive::ArchiveBytes));

constexpr auto kBuild = json::record<BackendManifestBuild>(
    "BackendManifestBuild", kStrict, field("os", &BackendManifestBuild::OS),
    field("arch", &BackendManifestBuild::Arch), field("variant", &BackendManifestBuild::Variant),
    field("url", &BackendManifestBuild::URL), field("archive_format", &BackendManifestBuild::ArchiveFormat),
    field("archive_sha256", &BackendManifestBuild::ArchiveSHA256),
    field("archive_bytes", &BackendManifestBuild::ArchiveBytes),
    field("extra_archives", &BackendManifestBuild::ExtraArchives, json::Empty::kWritten, kArchive),
    field("executable_path", &BackendManifestBuild::ExecutablePath),
    field("executable_sha256", &BackendManifestBuild::ExecutableSHA256),
    field("tree_sha256", &BackendManifestBuild::TreeSHA256));

// The profiles, each read by decodeBackendProfile; null empties the list.
struct ProfileList {
  static void decode(json::ObjectReader& r, std::string_view key, std::vector<BackendProfile>& out) {
    r.nested(key, [&out, key](const Json& list) -> Status {
      // Elements are collected in a local list and moved out only after all of them decode, so a
      // bad element leaves the caller's list as it was.
      std::vector<BackendProfile> items;
      TOVREL_TRYV(json::forEachElement(
          list, key, [&items](const Json& e) { return decodeBackendProfile(e, items.emplace_back()); }));
      out = std::move(items);
      return {};
    });
  }
};

constexpr auto kManifest = json::record<BackendManifest>(
    "BackendManifest", kStrict, field("version", &BackendManifest::Version),
    field("builds", &BackendManifest::Builds, json::Empty::kWritten, kBuild),
    field("profiles", &BackendManifest::Profiles, json::Empty::kWritten, ProfileList{}));

}  // namespace

Result<BackendManifest> decodeBackendManifest(std::string_view document) {
  constexpr std::string_view kWhat = "decode backend manifest";
  Json value = TOVREL_TRY(json::decodeDocument(document, kWhat, json::Trailing::kIgnore));
  auto manifest = json::decode(value, kManifest);
  // decodeDocument is given the same text for its own errors, so syntax errors and field errors
  // carry one common prefix.
  if (!manifest) return base::failWrap(kWhat, manifest.error());
  return manifest;
}

Result<BackendManifest> readBackendManifest(const BackendInstallOptions& options) {
  // Checked before decoding, so a missing directory is reported even when the manifest text is
  // malformed.
  if (options.StateDirectory.empty()) return fail("state directory is required");
  BackendManifest manifest = TOVREL_TRY(decodeBackendManifest(options.EmbeddedManifest));
  if (manifest.Version.empty()) return fail("backend manifest version is required");
  TOVREL_TRYV(validateBackendManifest(manifest.Version, manifest.Builds, manifest.Profiles));
  return manifest;
}

// ---- validation ----

bool validHash(std::string_view text) {
  // Two digits make one byte: 64 digits give the required 32, while 62 valid digits give 31 and
  // are refused.
  auto bytes = base::hexDecode(text);
  return bytes.has_value() && bytes->size() == 32;
}

namespace {

bool validArchive(const BackendManifestArchive& a) {
  // The comparison is case-sensitive, so "TAR.GZ" is refused.
  const bool format = a.ArchiveFormat == "zip" || a.ArchiveFormat == "tar.gz" || a.ArchiveFormat == "tgz";
  return !a.URL.empty() && validHash(a.ArchiveSHA256) && a.ArchiveBytes >= 1 &&
         a.ArchiveBytes <= kMaxBackendArchiveBytes && format;
}

}  // namespace

Status validateBackendManifest(const std::string& version, const std::vector<BackendManifestBuild>& builds,
                               const std::vector<BackendProfile>& profiles) {
  (void)version;  // the caller has checked it; it only names the install folder
  // Builds are walked first because the profile loop needs the complete set of variants. The first
  // broken rule ends the validation, so just one error is reported.
  std::set<std::string> buildKeys;
  std::set<std::string> variants;
  for (const BackendManifestBuild& b : builds) {
    if (b.OS.empty() || b.Arch.empty() || b.Variant.empty() || b.ExecutablePath.empty() ||
        !validHash(b.ExecutableSHA256) || !validHash(b.TreeSHA256)) {
      return fail("backend manifest build is incomplete");
    }
    // archives() puts the main archive in the same list, so it and the extra ones obey one rule.
    for (const BackendManifestArchive& a : b.archives()) {
      if (!validArchive(a)) return fail("backend manifest build has an incomplete archive");
    }
    // The same variant may appear for several systems: "linux/amd64/vulkan" and
    // "windows/amd64/vulkan" are different keys, and only an exact repeat is refused.
    const std::string key = b.OS + "/" + b.Arch + "/" + b.Variant;
    if (!buildKeys.insert(key).second) return fail("duplicate backend manifest build " + quote(key));
    variants.insert(b.Variant);
  }
  std::set<std::string> profileIDs;
  for (const BackendProfile& p : profiles) {
    TOVREL_TRYV(validateBackendProfile(p));
    if (!profileIDs.insert(p.ID).second) return fail("duplicate backend profile " + quote(p.ID));
    // A profile needs a build of its variant on some system, not necessarily on the one named in
    // its OS. Letter case counts, so "Cpu" does not refer to "cpu".
    if (!variants.contains(p.Variant)) {
      return fail("backend profile " + quote(p.ID) + " references missing variant " + quote(p.Variant));
    }
  }
  return {};
}

// ---- profile choice ----

namespace {

std::string normalHardwareID(std::string_view id) {
  // The prefix is tested before lower-casing, so "0x10DE" becomes "10de" but "0X1002" becomes
  // "0x1002" and does not equal "1002".
  if (base::hasPrefix(id, "0x")) id.remove_prefix(2);
  return base::toLowerASCII(id);
}

}  // namespace

bool containsHardwareID(const std::vector<std::string>& ids, std::string_view id) {
  const std::string wanted = normalHardwareID(id);
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& e) { return normalHardwareID(e) == wanted; });
}

bool profileMatchesHardware(std::string_view os, std::string_view arch, const std::vector<GPUDevice>& gpus,
                            const BackendProfile& profile) {
  (void)arch;
  // Listed ids take precedence over the accelerator rules below. One card must satisfy both lists;
  // a vendor match on one card and a device match on another do not add up. An empty list places
  // no limit, and a computer without cards never matches here.
  if (!profile.VendorIDs.empty() || !profile.DeviceIDs.empty()) {
    return std::any_of(gpus.begin(), gpus.end(), [&](const GPUDevice& g) {
      return (profile.VendorIDs.empty() || containsHardwareID(profile.VendorIDs, g.VendorID)) &&
             (profile.DeviceIDs.empty() || containsHardwareID(profile.DeviceIDs, g.DeviceID));
    });
  }
  if (profile.Accelerator == "cpu") return true;
  if (profile.Accelerator == "metal") return os == "darwin";
  // The remaining accelerators need at least one card, whatever its vendor.
  return !gpus.empty();
}

BackendProfile selectBackendProfile(const BackendManifest& manifest, const BackendManifestBuild& build,
                                    std::string_view requested, const HardwareInfo& hardware) {
  std::vector<const BackendProfile*> eligible;
  for (const BackendProfile& p : manifest.Profiles) {
    if (p.Variant != build.Variant || !(p.OS.empty() || p.OS == build.OS)) continue;
    // A requested id wins at once, without a hardware test, but only after the variant and system
    // filter. A request that names a profile of another build is therefore passed over and the
    // normal choice goes on.
    if (p.ID == requested) return p;
    eligible.push_back(&p);
  }
  if (eligible.empty()) {
    BackendProfile plain;
    plain.ID = build.Variant;
    plain.Variant = build.Variant;
    plain.Accelerator = build.Variant;
    return plain;
  }
  std::vector<const BackendProfile*> matching;
  for (const BackendProfile* p : eligible) {
    if (profileMatchesHardware(hardware.OS, hardware.Arch, hardware.GPUs, *p)) matching.push_back(p);
  }
  // Falling back to the whole eligible list, which is not empty at this point, also guarantees
  // that front() below has an element.
  if (matching.empty()) matching = eligible;
  // The sort is stable, so profiles of equal priority stay in manifest order and the earlier one
  // wins.
  std::stable_sort(matching.begin(), matching.end(), [](const BackendProfile* a, const BackendProfile* b) {
    return a->Priority > b->Priority;
  });
  // The pointers refer into the manifest, but the return value is a copy and does not depend on
  // the manifest's lifetime.
  return *matching.front();
}

}  // namespace tovrel::provider
