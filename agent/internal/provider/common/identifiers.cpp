#include "agent/internal/provider/common/identifiers.h"

#include <string>

#include "agent/internal/base/text.h"

namespace tovrel::provider {

namespace {

bool isIdentifierByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

bool validLocalIdentifier(std::string_view value, size_t maxBytes) {
  const std::string trimmed = base::trimSpace(value);
  if (trimmed.empty() || trimmed.size() > maxBytes) return false;
  for (char c : trimmed) {
    if (!isIdentifierByte(c)) return false;
  }
  return true;
}

bool validBackendModel(std::string_view value) {
  if (value.empty() || value.size() > 180 || base::trimSpace(value) != value) return false;
  // Multi-byte sequences only hold bytes of 0x80 and above, so a byte scan finds every control
  // character; invalid UTF-8 is refused so that the name survives a round trip through JSON.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return base::validUTF8(value);
}

bool validCredentialRef(std::string_view value) {
  constexpr std::string_view kPrefix = "backend_credential_";
  return value.size() >= kPrefix.size() && base::hasPrefix(value, kPrefix) &&
         validLocalIdentifier(value, 160);
}

bool validPersonalSlug(std::string_view value) {
  if (value.empty() || value.size() > 64) return false;
  if (value[0] < 'a' || value[0] > 'z') return false;
  for (char c : value) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace tovrel::provider
