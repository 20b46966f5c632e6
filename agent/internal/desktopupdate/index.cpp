#include "agent/internal/desktopupdate/index.h"

#include <chrono>
#include <optional>
#include <vector>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/text.h"
#include "agent/internal/desktopupdate/version.h"

namespace tovrel::desktopupdate {

using base::fail;

namespace {

constexpr auto kMaxFutureDate = std::chrono::hours(24);
constexpr auto kMaxValidity = std::chrono::seconds(2678400);  // 31 days

std::string_view field(const Stanza& stanza, std::string_view key) {
  auto it = stanza.find(key);
  return it == stanza.end() ? std::string_view() : std::string_view(it->second);
}

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The parts of a line between runs of white space.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && asciiSpace(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !asciiSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

base::Status checkDates(const Stanza& release, SystemTime exact) {
  // The dates are whole seconds, so comparing with now cut to whole seconds decides alike.
  const auto now = std::chrono::floor<std::chrono::seconds>(exact);
  const auto date = parseReleaseDate(field(release, "Date"));
  const auto validUntil = parseReleaseDate(field(release, "Valid-Until"));
  if (!date || !validUntil || *date > now + kMaxFutureDate || *validUntil <= now || *validUntil < *date ||
      *validUntil - *date > kMaxValidity) {
    return fail(std::string(kExpiredText));
  }
  return {};
}

base::Status checkPackagesHash(const Stanza& release, std::string_view packages) {
  bool matched = false;
  for (const std::string& line : base::split(field(release, "SHA256"), "\n")) {
    const auto parts = words(line);
    if (parts.size() != 3 || parts[2] != kPackagesPath) continue;
    if (matched) return fail("duplicate package hash");
    matched = true;
    const auto size = base::parseInt64(parts[1]);
    if (!size || *size != static_cast<int64_t>(packages.size()) || parts[0] != base::sha256Hex(packages)) {
      return fail(std::string(kIndexDamagedText));
    }
  }
  if (!matched) return fail("the release has no package hash");
  return {};
}

// A candidate stanza's package, or the invalid-details failure.
base::Result<VerifiedPackage> candidate(const Stanza& stanza) {
  VerifiedPackage pkg;
  pkg.Version = std::string(field(stanza, "Version"));
  const auto size = base::parseInt64(field(stanza, "Size"));
  const auto digest = base::hexDecode(field(stanza, "SHA256"));
  if (!validVersion(pkg.Version) || !size || *size < 1 || *size > kMaxPackageBytes || !digest ||
      digest->size() != 32 || field(stanza, "Filename") != packageFilename(pkg.Version)) {
    return fail(std::string(kInvalidDetailsText));
  }
  pkg.Filename = packageFilename(pkg.Version);
  pkg.SHA256 = base::hexEncode(*digest);
  pkg.Size = *size;
  return pkg;
}

}  // namespace

base::Result<Stanza> fields(std::string_view text) {
  Stanza out;
  std::string* current = nullptr;
  for (const std::string& line : base::split(base::trimSpace(text), "\n")) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (current == nullptr) return fail("invalid continuation");
      current->append("\n").append(base::trimSpace(line));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return fail("invalid package list");
    auto [it, inserted] =
        out.try_emplace(line.substr(0, colon), base::trimSpace(std::string_view(line).substr(colon + 1)));
    if (!inserted) return fail("duplicate package field");
    current = &it->second;
  }
  return out;
}

std::string packageFilename(std::string_view version) {
  return "pool/main/t/tovrel-provider/tovrel-provider_" + std::string(version) + "_amd64.deb";
}

base::Result<VerifiedPackage> VerifyIndex(std::string_view releaseText, std::string_view packages,
                                          SystemTime now) {
  if (releaseText.size() > kMaxIndexBytes || packages.size() > kMaxIndexBytes)
    return fail("update index is too large");
  const Stanza release = TOVREL_TRY(fields(releaseText));
  if (field(release, "Origin") != "Tovrel" || field(release, "Suite") != "stable" ||
      field(release, "Architectures") != "amd64") {
    return fail(std::string(kForeignRepositoryText));
  }
  TOVREL_TRYV(checkDates(release, now));
  TOVREL_TRYV(checkPackagesHash(release, packages));

  std::optional<VerifiedPackage> choice;
  for (const std::string& piece : base::split(base::trimSpace(packages), "\n\n")) {
    // Runs of more than one empty line leave empty pieces between stanzas.
    if (base::trimSpace(piece).empty()) continue;
    const Stanza stanza = TOVREL_TRY(fields(piece));
    if (field(stanza, "Package") != kPackageName || field(stanza, "Architecture") != "amd64") continue;
    VerifiedPackage pkg = TOVREL_TRY(candidate(stanza));
    if (!choice || Newer(pkg.Version, choice->Version)) choice = std::move(pkg);
  }
  if (!choice) return fail(std::string(kNoPackageText));
  return *choice;
}

}  // namespace tovrel::desktopupdate
