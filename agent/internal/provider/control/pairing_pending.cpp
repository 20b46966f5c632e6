/*
 * Keeps a node's credential in a JSON file and prepares the values that pairing needs: a
 * normalized gateway origin, a random device identifier and the device description. Saving and
 * loading mirror each other, and both insist on a complete credential. Pairing itself always
 * returns an error, so no credential originates here.
 */
#include "agent/internal/provider/control/pairing_pending.h"

#if !__has_include("agent/internal/provider/gateway/node_credential.h")

#include <sys/stat.h>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/base/url.h"

namespace tovrel::provider {

base::json::OJson NodeCredential::toJson() const {
  base::json::OJson o = base::json::OJson::object();
  o["gateway"] = Gateway;
  o["node_id"] = NodeID;
  o["node_token"] = Token;
  // The two optional fields are left out when empty. Loading still succeeds without them because
  // `complete()` looks only at gateway, node ID and token.
  base::json::putOmitEmpty(o, "node_name", NodeName);
  base::json::putOmitEmpty(o, "device_instance_id", DeviceInstanceID);
  return o;
}

base::Status SaveNodeCredential(const std::string& path, const NodeCredential& credential) {
  if (base::trimSpace(path).empty() || !credential.complete()) {
    return base::fail("credential path and complete credential are required");
  }
  // The directory must exist before the write, and is created with access for the owner alone.
  TOVREL_TRYV(base::makeDirs(base::dirName(path), 0700));
  return base::writeFileAtomic(path, base::json::dumpIndented(credential.toJson()));
}

base::Result<NodeCredential> LoadNodeCredential(const std::string& path) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::Error::fromErrno("stat", path, errno));
  // The mask covers every group and other bit, not just reading: mode 0600 passes, while 0640
  // leaves 040 and is refused.
  if ((st.st_mode & 077) != 0) return base::fail("node credential must not be readable by group or others");
  // Reading is capped at 1 MiB, so an oversized file cannot fill memory.
  const std::string text = TOVREL_TRY(base::readFileBounded(path, 1 << 20));
  const auto first = TOVREL_TRY(base::json::parseFirst(text));
  NodeCredential c;
  // Unknown keys are refused, so a key added to `toJson()` must also be read here, or saved files
  // will no longer load.
  base::json::ObjectReader r(first.value, base::json::Unknown::kRefuse, "NodeCredential");
  r.field("gateway", c.Gateway)
      .field("node_id", c.NodeID)
      .field("node_token", c.Token)
      .field("node_name", c.NodeName)
      .field("device_instance_id", c.DeviceInstanceID);
  if (auto st2 = r.finish(); !st2) return base::failWrap("decode node credential", st2.error());
  if (!c.complete()) return base::fail("node credential is incomplete");
  return c;
}

base::Result<std::string> normalizePairingGateway(std::string_view text) {
  auto url = base::parseUrl(base::trimSpace(text));
  // Only scheme, host and port may remain. A lone "/" is tolerated as the path; user info, a
  // query, a fragment or a longer path is an error.
  if (!url || url->host.empty() || url->hasUser || !url->rawQuery.empty() || !url->fragment.empty() ||
      (!url->path.empty() && url->path != "/")) {
    return base::fail("pairing gateway must be an HTTP(S) origin");
  }
  const std::string host = url->hostname();
  const bool loopback = host == "localhost" || host == "::1" || host.starts_with("127.");
  if (url->scheme != "https" && !(url->scheme == "http" && loopback)) {
    return base::fail("remote pairing gateway must use HTTPS");
  }
  // Dropping the path makes input with and without the final slash yield the same string.
  url->path.clear();
  return base::trimRight(url->toString(), "/");
}

base::Result<std::string> NewDeviceInstanceID() {
  // 24 bytes encode to exactly 32 base64 characters without padding, so the identifier is 40
  // characters long with its prefix.
  const std::string bytes = TOVREL_TRY(base::randomBytes(24));
  std::string text = base::base64Encode(bytes);
  // Swaps the two base64 characters that have a special meaning in URLs for their URL-safe
  // counterparts.
  for (char& ch : text) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  return "desktop_" + base::trimRight(text, "=");
}

PairingDeviceInfo DefaultPairingDeviceInfo(std::string_view deviceInstanceID, std::string_view previousNodeID,
                                           std::string_view deviceName, std::string_view appVersionName) {
  return PairingDeviceInfo{std::string(deviceInstanceID), std::string(previousNodeID),
                           base::trimSpace(deviceName), std::string(appVersionName)};
}

base::Result<NodeCredential> PairNode(const base::Context&, std::string_view, std::string_view,
                                      std::shared_ptr<base::HttpClient>, const PairingDeviceInfo&) {
  return base::fail("pairing is not available in this build yet");
}

}  // namespace tovrel::provider

#endif
