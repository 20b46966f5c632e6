/*
 * Derives keys, names and origins from text alone. Both key functions end in one digest step, so
 * their keys have the same shape and differ only in the bytes that are hashed; changing those
 * bytes changes the keys.
 */
#include "agent/internal/provider/common/agent_helpers.h"

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/files.h"
#include "agent/internal/base/text.h"
#include "agent/internal/base/url.h"

namespace tovrel::provider {

namespace {

// The digest is cut while still raw: 12 bytes become 24 hex digits, which makes a key of 30
// characters with the prefix.
std::string localKeyOf(std::string_view bytes) {
  return "local_" + base::hexEncode(base::sha256(bytes).substr(0, 12));
}

}  // namespace

std::string localModelKey(std::string_view path) { return localKeyOf(path); }

std::string connectorLocalOfferKey(const std::vector<std::string>& capabilities, std::string_view serviceID,
                                   std::string_view baseURL, std::string_view backendModel,
                                   int64_t contextSize) {
  std::string joined;
  joined.append(serviceID).push_back('\0');
  joined.append(baseURL).push_back('\0');
  joined.append(backendModel).push_back('\0');
  joined.append("context=").append(std::to_string(contextSize)).push_back('\0');
  // Capabilities are joined in the order given, so the same set in another order yields another
  // key.
  joined.append("capabilities=").append(base::join(capabilities, ","));
  return localKeyOf(joined);
}

std::string modelDisplayName(std::string_view path) {
  std::string name = base::baseName(path);
  std::string_view ext;
  // Scans the path backwards and stops at a slash, so a dot in a folder name is not taken for an
  // extension. For "/m/x.gguf/" it stops at once, ext stays empty and the name keeps ".gguf".
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') {
      ext = path.substr(i - 1);
      break;
    }
  }
  if (!ext.empty() && base::hasSuffix(name, ext)) name.resize(name.size() - ext.size());
  return name;
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    std::string trimmed = base::trimSpace(text);
    if (!trimmed.empty()) return trimmed;
  }
  return {};
}

std::string pairingHTTPOrigin(std::string_view gatewayURL) {
  auto parsed = base::parseUrl(base::trimSpace(gatewayURL));
  if (!parsed) return {};
  base::Url url = std::move(*parsed);
  if (url.host.empty() || url.hasUser || !url.rawQuery.empty() || url.forceQuery || !url.fragment.empty())
    return {};
  if (url.scheme == "ws") {
    url.scheme = "http";
  } else if (url.scheme == "wss") {
    url.scheme = "https";
  } else if (url.scheme != "http" && url.scheme != "https") {
    return {};
  }
  std::string path = url.path;
  // The first match counts: "/base/internal/a/internal/b" becomes "/base".
  if (size_t at = path.find("/internal/"); at != std::string::npos) path.resize(at);
  path = base::trimRight(path, "/");
  if (path != url.path) {
    url.path = std::move(path);
    // rawPath still describes the uncut path, so it must not outlive the change to path.
    url.rawPath.clear();
  }
  return base::trimRight(url.toString(), "/");
}

}  // namespace tovrel::provider
