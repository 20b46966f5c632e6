// The rules of a valid hello and of each offer in it.
#include <algorithm>
#include <set>

#include "agent/internal/base/text.h"
#include "agent/internal/base/url.h"
#include "agent/internal/protocol/records.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::protocol {

namespace {

constexpr size_t kMaxIDBytes = kMaxNodeIDBytes;
constexpr size_t kMaxDeviceNameBytes = 80;
constexpr int64_t kMaxConcurrency = 64;
constexpr size_t kMaxAliasBytes = 80;
constexpr size_t kMaxCapabilities = 16;
constexpr size_t kMaxQuantizationBytes = 64;
constexpr int64_t kMaxArtifactSizeBytes = int64_t{1} << 50;
constexpr int64_t kMaxContextSize = 1'000'000;
constexpr size_t kMaxSourceURLBytes = 2048;

// True for code points 0x00 to 0x1F and 0x7F to 0x9F, which takes in tab, DEL and the C1 controls
// such as U+0085.
bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// The name is optional, so empty passes. The length limit counts bytes, not characters: a
// ten-character name of nine Cyrillic letters and a space takes 19 of the 80 bytes. The control
// check runs on decoded code points, because single bytes of a multi-byte character would fall
// into the 0x80 to 0x9F range.
bool validDeviceName(const std::string& name) {
  if (name.empty()) return true;
  // White space at either end is refused, not stripped, so a valid name can be used exactly as it
  // was sent.
  if (base::trimSpace(name) != name || name.size() > kMaxDeviceNameBytes) return false;
  return std::ranges::none_of(base::runes(name), isControl);
}

// Accepts only https URLs whose host is in kSourceURLHosts. Length is checked first, so an
// overlong text is never parsed.
bool validSourceURL(const std::string& text) {
  if (text.size() > kMaxSourceURLBytes) return false;
  auto url = base::parseUrl(text);
  if (!url || !base::equalFoldASCII(url->scheme, "https") || url->host.empty()) return false;
  // The whole lower-cased host name must equal a list entry. Upper case in the URL therefore does
  // no harm, while a longer name that merely starts with a listed host does not match.
  const std::string host = base::toLowerASCII(url->hostname());
  return std::ranges::find(kSourceURLHosts, host) != std::end(kSourceURLHosts);
}

// The first failing rule gives the error. The index appears only in the empty model_id error,
// where there is no id to quote; later messages name the offer by its id.
base::Status validateOffer(const Offer& offer, size_t index) {
  if (offer.ModelID.empty()) return base::fail("offer " + std::to_string(index) + " has empty model_id");
  const std::string id = base::quote(offer.ModelID);
  if (offer.ModelID.size() > kMaxModelIDBytes || offer.RequestedAlias.size() > kMaxAliasBytes ||
      offer.DisplayName.size() > kMaxDisplayNameBytes || offer.Capabilities.size() > kMaxCapabilities) {
    return base::fail("offer " + id + " exceeds protocol limits");
  }
  if (!offer.RequestedAlias.empty() && !validRequestedPersonalAlias(offer.RequestedAlias)) {
    return base::fail("offer " + id + " contains an invalid requested_alias");
  }
  if (offer.Quantization.size() > kMaxQuantizationBytes || offer.ArtifactSizeBytes < 0 ||
      offer.ArtifactSizeBytes > kMaxArtifactSizeBytes) {
    return base::fail("offer " + id + " contains invalid artifact metadata");
  }
  if (offer.ContextSize < 0 || offer.ContextSize > kMaxContextSize) {
    return base::fail("offer " + id + " has invalid context_size");
  }
  if (!offer.SourceURL.empty() && !validSourceURL(offer.SourceURL)) {
    return base::fail("offer " + id + " contains an invalid source_url");
  }
  if (offer.MaxConcurrency < 1 || offer.MaxConcurrency > kMaxConcurrency) {
    return base::fail("offer " + id + " has invalid max_concurrency");
  }
  if (!offer.Kind.empty() && !validKind(offer.Kind)) {
    return base::fail("offer " + id + " has invalid kind " + base::quote(offer.Kind));
  }
  // The views point into offer.Capabilities, which outlives the set and is not changed while it is
  // in use.
  std::set<std::string_view> seen;
  for (const std::string& capability : offer.Capabilities) {
    if (!validCapability(capability)) {
      return base::fail("offer " + id + " has invalid capability " + base::quote(capability));
    }
    if (!seen.insert(capability).second) {
      return base::fail("offer " + id + " has duplicate capability " + base::quote(capability));
    }
  }
  return {};
}

}  // namespace

// Checks run from the session's own fields to its offers, and the first failure is returned.
// Single offers are looked at last, after the count has been bounded.
base::Status Hello::Validate() const {
  if (NodeID.empty()) return base::fail("node_id is required");
  if (NodeID.size() > kMaxIDBytes || RunnerVersion.size() > kMaxIDBytes) {
    return base::fail("node_id or runner_version is too long");
  }
  if (!validDeviceName(DeviceName)) return base::fail("device_name is invalid");
  if (ProtocolVersion != kProtocolVersion) {
    return base::fail("unsupported hello protocol version " + std::to_string(ProtocolVersion));
  }
  if (auto identity = ValidateExecutionIdentity(SecurityLevel, ExecutionVariant); !identity) {
    return base::failWrap("hello", identity.error());
  }
  if (Offers.empty()) return base::fail("at least one offer is required");
  if (Offers.size() > kMaxOffers) return base::fail("too many offers in hello");
  if (MaxConcurrency < 1 || MaxConcurrency > kMaxConcurrency) {
    return base::fail("hello max_concurrency must be between 1 and 64");
  }
  // The presence test must come first, since the other two conditions dereference the optional. A
  // raw uncompressed P-256 point has 65 bytes: one prefix byte and two coordinates of 32 bytes; a
  // compressed point has 33 and is refused.
  if (!PayloadEncryption || PayloadEncryption->Scheme != kPayloadScheme ||
      PayloadEncryption->PublicKey.size() != 65) {
    return base::fail("hello requires a raw P-256 payload encryption key");
  }
  if (ResponseEncryption != kPayloadScheme) return base::fail("hello requires encrypted responses");
  std::set<std::string_view> seen;
  for (size_t i = 0; i < Offers.size(); ++i) {
    // Each offer is validated before its id enters the set, so an offer without an id is reported
    // as empty, not as a duplicate.
    TOVREL_TRYV(validateOffer(Offers[i], i));
    if (!seen.insert(Offers[i].ModelID).second) {
      return base::fail("duplicate offer " + base::quote(Offers[i].ModelID));
    }
  }
  return {};
}

}  // namespace tovrel::protocol
