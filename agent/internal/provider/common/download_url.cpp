/*
 * Judges a download address by its parsed scheme and host, without looking the host up.
 */
#include "agent/internal/provider/common/download_url.h"

#include "agent/internal/base/http.h"
#include "agent/internal/base/url.h"

namespace tovrel::provider {

base::Status validateDownloadURL(std::string_view url) {
  auto parsed = base::parseUrl(url);
  if (!parsed || parsed->host.empty()) return base::fail("URL must be absolute");
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http") {
    const std::string host = parsed->hostname();
    // The name must be exactly "localhost". The literal test comes first, so a name such as
    // "127.0.0.1.nip.io" is not taken for an address.
    if (host == "localhost" || (base::isIPLiteral(host) && base::isLoopbackIP(host))) return {};
  }
  return base::fail("URL must use HTTPS; HTTP is allowed only for loopback tests");
}

}  // namespace tovrel::provider
