// The update repository's signed index: a release text and a package list, split at the first
// NUL byte. So that inputs get past the package list's digest, the words HASH and SIZE in the
// release text stand for the list's real SHA-256 and length. A verified package must always be
// well formed.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/base/crypto.h"
#include "agent/internal/desktopupdate/index.h"
#include "agent/internal/desktopupdate/version.h"

namespace {

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel::desktopupdate;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  std::string release(input.substr(0, cut));
  const std::string_view packages =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  replaceAll(release, "HASH", tovrel::base::sha256Hex(packages));
  replaceAll(release, "SIZE", std::to_string(packages.size()));

  if (auto stanza = fields(release)) {
    for (const auto& [key, value] : *stanza) {
      if (key.empty() || key.find('\n') != std::string::npos || key.find(':') != std::string::npos)
        std::abort();
    }
  }
  // Sat, 14 Nov 2026 10:00:00 UTC
  const SystemTime now{std::chrono::seconds(1794650400)};
  if (auto pkg = VerifyIndex(release, packages, now)) {
    if (!validVersion(pkg->Version) || pkg->Filename != packageFilename(pkg->Version) ||
        pkg->SHA256.size() != 64 || pkg->SHA256.find_first_not_of("0123456789abcdef") != std::string::npos ||
        pkg->Size < 1 || pkg->Size > kMaxPackageBytes) {
      std::abort();
    }
  }
  return 0;
}
