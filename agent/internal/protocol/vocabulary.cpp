/*
 * Decides whether words received in the protocol are known and well formed: kinds, capabilities,
 * execution identities, personal aliases and refusal codes. Matching is exact and case-sensitive,
 * with no trimming. The identity checks build on each other, the expected-pair check running the
 * single-pair check on both sides before it compares them.
 */
#include "agent/internal/protocol/vocabulary.h"

#include <algorithm>
#include <array>

#include "agent/internal/base/text.h"

namespace tovrel::protocol {

namespace {

// The array size is written out, so a new word needs a new count too; validCapability accepts
// whatever is added here.
constexpr std::array<std::string_view, 5> kKinds = {"chat", "ocr", "embeddings", "translation",
                                                    "speech_to_text"};
constexpr std::array<std::string_view, 4> kExtraCapabilities = {"streaming", "tools", "json_object",
                                                                "json_schema"};

// Level and variant count only as a pair: shielded with connected_endpoint is refused although
// both words are known.
bool isIdentity(std::string_view securityLevel, std::string_view executionVariant) {
  return (securityLevel == kSecurityShielded && executionVariant == kVariantNativeManaged) ||
         (securityLevel == kSecurityUnshielded && executionVariant == kVariantConnectedEndpoint);
}

bool isLowerOrUnderscore(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

}  // namespace

bool validKind(std::string_view kind) { return std::ranges::find(kKinds, kind) != kKinds.end(); }

bool validCapability(std::string_view capability) {
  return validKind(capability) ||
         std::ranges::find(kExtraCapabilities, capability) != kExtraCapabilities.end();
}

base::Status ValidateExecutionIdentity(std::string_view securityLevel, std::string_view executionVariant) {
  if (isIdentity(securityLevel, executionVariant)) return {};
  return base::fail("unsupported execution identity " + base::quote(securityLevel) + "/" +
                    base::quote(executionVariant));
}

base::Status ValidateExpectedExecutionIdentity(std::string_view securityLevel,
                                               std::string_view executionVariant,
                                               std::string_view expectedSecurityLevel,
                                               std::string_view expectedExecutionVariant) {
  // The given pair is checked first, so when both pairs are bad the caller sees the error about
  // the given one, without the prefix.
  TOVREL_TRYV(ValidateExecutionIdentity(securityLevel, executionVariant));
  if (auto expected = ValidateExecutionIdentity(expectedSecurityLevel, expectedExecutionVariant); !expected) {
    return base::failWrap("invalid expected execution identity", expected.error());
  }
  // Both pairs are valid identities by now, so the message can show them without quotes.
  if (securityLevel != expectedSecurityLevel || executionVariant != expectedExecutionVariant) {
    return base::fail("execution identity " + std::string(securityLevel) + "/" +
                      std::string(executionVariant) + " does not match executor " +
                      std::string(expectedSecurityLevel) + "/" + std::string(expectedExecutionVariant));
  }
  return {};
}

bool validRequestedPersonalAlias(std::string_view alias) {
  constexpr std::string_view kPrefix = "my/";
  if (!alias.starts_with(kPrefix)) return false;
  // The limit of 64 applies to the slug alone, so a whole alias may have 67 bytes.
  std::string_view slug = alias.substr(kPrefix.size());
  if (slug.empty() || slug.size() > 64) return false;
  // Digits and underscores are allowed later in the slug but not at its start.
  if (slug[0] < 'a' || slug[0] > 'z') return false;
  return std::ranges::all_of(slug, [](char c) { return isLowerOrUnderscore(c) || (c >= '0' && c <= '9'); });
}

std::string RefusalCode(std::string_view reason) {
  size_t sep = reason.find(": ");
  // A separator at position 0 would leave an empty code, which all_of below would accept.
  if (sep == std::string_view::npos || sep == 0) return "";
  std::string_view code = reason.substr(0, sep);
  // For "admission_rejected: a: b" the separator is at 18 and the 18 bytes before it pass. One
  // capital or hyphen there makes the whole result empty.
  if (!std::ranges::all_of(code, isLowerOrUnderscore)) return "";
  return std::string(code);
}

}  // namespace tovrel::protocol
