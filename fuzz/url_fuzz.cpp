// URLs from peers and from the person: parsing, writing back, and the rules built on them
// (loopback endpoints, downloads, pairing origins). A web URL written back parses to the same text;
// a URL that a rule takes is of the kind the rule promises.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "agent/internal/base/text.h"
#include "agent/internal/base/url.h"
#include "agent/internal/provider/common/agent_helpers.h"
#include "agent/internal/provider/common/download_url.h"
#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/gateway/pairing.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  const std::string_view text = fuzzing::asText(data, size);
  // As in Go, an IPv6 zone may hold bytes above 0x7f that it refuses once they are escaped: such
  // a URL does not parse again once written.
  bool zoneBytes = false;
  if (auto trimmed = base::parseUrl(base::trimSpace(text))) {
    zoneBytes =
        trimmed->host.find('%') != std::string::npos &&
        std::ranges::any_of(trimmed->host, [](char c) { return static_cast<unsigned char>(c) > 0x7f; });
  }
  if (auto url = base::parseUrl(text)) {
    const std::string written = url->toString();
    auto again = base::parseUrl(written);
    // The URLs the agent writes back: web and WebSocket addresses with a host.
    const bool web = !url->host.empty() && (url->scheme == "http" || url->scheme == "https" ||
                                            url->scheme == "ws" || url->scheme == "wss");
    if (web && !zoneBytes && (!again || again->toString() != written)) std::abort();
    (void)url->hostname();
    (void)url->port();
    (void)base::joinUrlPath(url->path, "/models");
  }
  if (auto loopback = provider::validateLoopbackBackendURL(text)) {
    if (!provider::isLoopbackAddress(loopback->hostname())) std::abort();
  }
  if (provider::validateDownloadURL(text)) {
    auto url = base::parseUrl(text);
    if (!url || (url->scheme != "https" &&
                 !(url->scheme == "http" && provider::isLoopbackAddress(url->hostname())))) {
      std::abort();
    }
  }
  (void)provider::normalizePairingGateway(text);
  const std::string origin = provider::pairingHTTPOrigin(text);
  if (!origin.empty() && !zoneBytes && !base::parseUrl(origin)) std::abort();
  return 0;
}
