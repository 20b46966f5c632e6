/*
 * Checks version texts against a pattern and orders them by their numbers. numbers does no
 * checking itself, so Newer calls it only once both texts have passed validVersion.
 */
#include "agent/internal/desktopupdate/version.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>

namespace tovrel::desktopupdate {

namespace {

const RE2& versionPattern() {
  static const RE2 pattern(R"(^(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})$)");
  return pattern;
}

// The three numbers of a valid version.
std::array<uint32_t, 3> numbers(std::string_view version) {
  std::array<uint32_t, 3> out{};
  size_t at = 0;
  for (char c : version) {
    if (c == '.') {
      ++at;
    } else {
      // Six digits at most keep each number within 999999.
      out[at] = out[at] * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  return out;
}

}  // namespace

bool validVersion(std::string_view version) {
  return RE2::FullMatch(re2::StringPiece(version.data(), version.size()), versionPattern());
}

bool Newer(std::string_view a, std::string_view b) {
  if (!validVersion(a) || !validVersion(b)) return false;
  // Arrays compare from the left: 0.10.0 beats 0.9.99 because 10 > 9.
  return numbers(a) > numbers(b);
}

}  // namespace tovrel::desktopupdate
