/*
 * Links this computer to an account by trading a pairing code for a node credential in two POST
 * requests. The entered text is first reduced to a gateway origin and a code. The first request
 * sends the code and receives a handshake token; the second sends that token with the device's
 * description and receives the credential, so their order is fixed. Both use one sender, which
 * limits the reply's size, applies the origin's scheme rule to redirects and words the errors.
 * Several buffers that carry a secret are overwritten after use.
 */
#include "agent/internal/provider/gateway/pairing.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <optional>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/base/url.h"

namespace tovrel::provider {

namespace json = base::json;

namespace {

// Counted on the encoded text before it is decoded; 4096 characters give at most 3072 bytes.
constexpr size_t kMaxPayloadChars = 4096;
constexpr std::string_view kBase64URLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64URLEncodeNoPad(std::string_view bytes) {
  std::string out;
  // The exact length without padding: 1 byte takes 2 characters, 2 take 3 and 3 take 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // At most 4 bits are waiting here, so 12 are in use after the shift. Older bits run off the
    // top or are masked away below.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64URLAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // The remaining bits are filled up with zeros on the right. The single byte 0xff gives '_' from
  // its upper six bits; the last two become 110000, index 48, which is 'w'.
  if (bits > 0) out.push_back(kBase64URLAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

// Unpadded base64url; any other character, padding included, or a dangling sixth fails.
std::optional<std::string> base64URLDecodeNoPad(std::string_view text) {
  // Four characters carry three bytes, and a rest of two or three carries one or two. A rest of
  // one has only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = kBase64URLAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Fewer than 8 bits left at the end are dropped: two characters hold 12 bits and yield one
    // byte.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The standard reason phrase of a status code ("" for a code without one).
std::string_view statusText(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // An unlisted code such as 599 has no phrase, so a rejection without a message of its own ends
    // after the colon.
    default:
      return "";
  }
}

// https, or http to a loopback host: the rule for the origin and for every redirect after it.
base::Status checkPairingScheme(const base::Url& url) {
  if (url.scheme == "https") return {};
  if (url.scheme == "http" && isLoopbackAddress(url.hostname())) return {};
  return base::fail("remote pairing gateway must use HTTPS");
}

// Go's url.ParseRequestURI acceptance: an absolute URI or an absolute path.
bool isRequestURI(std::string_view text) {
  if (text.empty()) return false;
  auto url = base::parseUrl(text);
  if (!url) return false;
  // A bare word can parse as a relative reference; having neither a leading slash nor a scheme, it
  // is refused here.
  return text.front() == '/' || !url->scheme.empty();
}

// Sends one pairing request and hands the decoded reply object to `decode`.
base::Status postPairingJSON(const base::Context& ctx, base::HttpClient& client, const std::string& url,
                             const json::OJson& body,
                             const std::function<base::Status(const json::Json&)>& decode) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Tovrel-Provider"}};
  request.body = json::dump(body);
  // Without this rule a redirect could carry the secret in the body from an https gateway to a
  // plain http address on another host.
  request.redirectRule = checkPairingScheme;
  request.maxRedirects = 10;

  // Stays empty until a response begins, which tells a gateway that never answered from a transfer
  // that broke midway.
  std::optional<long> status;
  std::string reply;
  bool cut = false;
  request.onResponse = [&](long code, const base::HttpHeaders&) -> base::Status {
    status = code;
    return {};
  };
  request.onBody = [&](std::string_view piece) -> base::Status {
    // The reply never grows past the limit, so the subtraction cannot wrap. With room for 10 bytes
    // and a piece of 15, 10 are kept and the transfer is stopped.
    size_t room = kMaxPairingReplyBytes - reply.size();
    reply.append(piece.substr(0, room));
    if (piece.size() > room) {
      // Tells this deliberate stop apart from a transport failure when the outcome is judged
      // below.
      cut = true;
      return base::fail("pairing reply cut");
    }
    return {};
  };

  auto response = client.perform(ctx, request);
  // The body held the pairing code or the handshake token, and it is not needed once the request
  // has ended.
  base::secureZero(request.body);
  // Whatever the outcome, the reply buffer is wiped on the way out.
  struct Wipe {
    // The guard is declared after the reply and so is destroyed before it, while the string it
    // refers to still exists.
    std::string& s;
    ~Wipe() { base::secureZero(s); }
  } wipe{reply};

  // A cut reply is still judged by its status: under a 2xx code, broken JSON is reported as
  // invalid data, and under another code the rejection can fall back on the status phrase.
  if (!response && !cut) {
    if (!status) return base::failWrap("contact pairing gateway", response.error());
    return std::unexpected(response.error());
  }
  if (*status >= 200 && *status <= 299) {
    auto value = json::parse(reply);
    // The decoder's own reason is dropped, so bad JSON and wrong fields give the same error.
    if (!value || !decode(*value)) return base::fail("gateway returned invalid pairing data");
    return {};
  }

  std::string code;
  std::string message;
  // An error reply need not be JSON. Both strings then stay empty, and a 404 without a body reads
  // "pairing rejected (): Not Found".
  if (auto value = json::parse(reply)) {
    (void)json::ObjectReader(*value, json::Unknown::kIgnore, "pairingError")
        .field("code", code)
        .field("error", message)
        .finish();
  }
  if (message.empty()) message = std::string(statusText(*status));
  return base::fail("pairing rejected (" + code + "): " + message);
}

}  // namespace

bool isLoopbackAddress(std::string_view host) { return host == "localhost" || base::isLoopbackIP(host); }

std::string normalizePairingToken(std::string_view text) {
  // Raised to upper case before the alphabet check, so the case in which a code was typed makes no
  // difference.
  const std::string upper = base::toUpperASCII(base::trimSpace(text));
  std::string code;
  for (char c : upper) {
    if (c == '-' || c == ' ') continue;
    // One foreign character rejects the whole text instead of being skipped. The empty result is
    // the failure signal that ParsePairingInput tests for.
    if (kPairingCodeAlphabet.find(c) == std::string_view::npos) return {};
    code.push_back(c);
  }
  if (code.size() != kPairingCodeLength) return {};
  return code;
}

base::Result<std::string> normalizePairingGateway(std::string_view text) {
  constexpr std::string_view kNotOrigin = "pairing gateway must be an HTTP(S) origin";
  auto parsed = base::parseUrl(base::trimSpace(text));
  if (!parsed) return base::fail(std::string(kNotOrigin));
  base::Url url = std::move(*parsed);
  // A lone slash means the same origin as no path. A longer path is refused, because the pairing
  // paths are appended straight to the origin.
  const bool plainPath = (url.path.empty() || url.path == "/") && (url.rawPath.empty() || url.rawPath == "/");
  if (url.host.empty() || url.hasUser || !url.rawQuery.empty() || url.forceQuery || !url.fragment.empty() ||
      !url.opaque.empty() || !plainPath) {
    return base::fail(std::string(kNotOrigin));
  }
  TOVREL_TRYV(checkPairingScheme(url));
  return base::trimRight(url.toString(), "/");
}

base::Result<PairingTarget> ParsePairingInput(std::string_view input, std::string_view defaultOrigin) {
  const std::string trimmed = base::trimSpace(input);
  std::string originCandidate;
  std::string codeCandidate;
  // A prefixed payload brings its own gateway, and defaultOrigin is then not used. Any other text
  // is taken whole as the code.
  if (base::hasPrefix(trimmed, kPairingPayloadPrefix)) {
    const auto invalid = [] { return base::fail("invalid provider pairing payload"); };
    std::string_view rest = std::string_view(trimmed).substr(kPairingPayloadPrefix.size());
    if (rest.empty() || rest.size() > kMaxPayloadChars) return invalid();
    auto bytes = base64URLDecodeNoPad(rest);
    if (!bytes) return invalid();
    auto value = json::parse(*bytes);
    if (!value) return invalid();
    if (!json::ObjectReader(*value, json::Unknown::kIgnore, "pairingPayload")
             .field("gateway", originCandidate)
             .field("pairing_token", codeCandidate)
             .finish()) {
      return invalid();
    }
  } else {
    originCandidate = std::string(defaultOrigin);
    codeCandidate = trimmed;
  }
  PairingTarget target;
  // Both forms meet here, so a gateway from a payload passes the same checks as the default one.
  // It is checked before the code, so a bad gateway is reported first when both are wrong.
  target.Origin = TOVREL_TRY(normalizePairingGateway(originCandidate));
  target.Code = normalizePairingToken(codeCandidate);
  if (target.Code.empty()) return base::fail("pairing code must contain 12 letters or digits");
  return target;
}

base::Result<NodeCredential> PairNode(const base::Context& ctx, std::string_view defaultOrigin,
                                      std::string_view input, std::shared_ptr<base::HttpClient> client,
                                      const PairingDeviceInfo& device) {
  PairingTarget target = TOVREL_TRY(ParsePairingInput(input, defaultOrigin));
  // Checked before the first request, so an incomplete device record fails without sending the
  // code to the gateway.
  if (base::trimSpace(device.DeviceInstanceID).empty() || base::trimSpace(device.DeviceName).empty()) {
    return base::fail("device instance ID and name are required");
  }
  // A null client is allowed; the one made here then serves both requests.
  if (!client) client = base::HttpClient::createForInternet();

  json::OJson first = json::OJson::object();
  first["pairing_token"] = target.Code;
  std::string status;
  std::string handshakeToken;
  auto handshake =
      postPairingJSON(ctx, *client, target.Origin + std::string(kPairPath), first, [&](const json::Json& v) {
        return json::ObjectReader(v, json::Unknown::kIgnore, "pairingHandshake")
            .field("status", status)
            .field("handshake_token", handshakeToken)
            .finish();
      });
  // Wiped before the outcome is tested, so the error return is covered too. The origin is kept for
  // the second request.
  base::secureZero(target.Code);
  if (!handshake) return std::unexpected(handshake.error());
  // A 2xx reply alone is not enough: without this status and a token there is nothing to continue
  // with.
  if (status != "awaiting_device_info" || handshakeToken.empty()) {
    return base::fail("gateway returned an invalid pairing handshake");
  }

  json::OJson second = json::OJson::object();
  second["app_version_code"] = device.AppVersionCode;
  second["app_version_name"] = device.AppVersionName;
  second["architecture"] = device.Architecture;
  second["device_instance_id"] = device.DeviceInstanceID;
  second["device_name"] = device.DeviceName;
  second["handshake_token"] = handshakeToken;
  second["manufacturer"] = device.Manufacturer;
  second["model"] = device.Model;
  second["os_version"] = device.OSVersion;
  second["platform"] = device.Platform;
  second["platform_api_level"] = 0;
  second["previous_node_id"] = device.PreviousNodeID;
  // Must follow the copy into the second body, which would otherwise carry a wiped token.
  base::secureZero(handshakeToken);

  NodeCredential credential;
  auto completed = postPairingJSON(
      ctx, *client, target.Origin + std::string(kPairCompletePath), second,
      [&](const json::Json& v) { return decodeNodeCredential(v, json::Unknown::kIgnore, credential); });
  // The fields are checked for content even after a successful decode. The node name and device
  // instance id may be missing, but the session cannot do without the other three.
  if (!completed || !isRequestURI(credential.Gateway) || credential.NodeID.empty() ||
      credential.Token.empty()) {
    // A failed decode or check can leave a token already stored, so it is wiped before either
    // error is returned.
    base::secureZero(credential.Token);
    if (!completed) return std::unexpected(completed.error());
    return base::fail("gateway returned an invalid node credential");
  }
  return credential;
}

base::Result<std::string> NewDeviceInstanceID() {
  // 24 bytes are 192 bits, exactly 32 characters with no bits left over, so the id is 40
  // characters long with its prefix.
  auto bytes = base::randomBytes(24);
  if (!bytes) return base::failWrap("generate device identity", bytes.error());
  return "desktop_" + base64URLEncodeNoPad(*bytes);
}

PairingDeviceInfo DefaultPairingDeviceInfo(std::string_view deviceInstanceID, std::string_view previousNodeID,
                                           std::string_view deviceName, std::string_view appVersionName) {
  PairingDeviceInfo info;
  info.DeviceInstanceID = std::string(deviceInstanceID);
  info.PreviousNodeID = std::string(previousNodeID);
  info.DeviceName = base::trimSpace(deviceName);
  if (info.DeviceName.empty()) {
    // The buffer starts as zeros and the call is given one byte less than its size, so even a name
    // that fills it ends in a zero.
    std::array<char, HOST_NAME_MAX + 1> host{};
    // If this fails as well, the name stays empty and PairNode refuses the record.
    if (::gethostname(host.data(), host.size() - 1) == 0) info.DeviceName = base::trimSpace(host.data());
  }
  info.Manufacturer = "Desktop";
  info.Model = "linux";
  info.Platform = "linux";
  info.OSVersion = "linux";
  info.Architecture = "amd64";
  info.AppVersionName = std::string(appVersionName);
  // A fixed number, not derived from appVersionName; the two are sent as separate fields.
  info.AppVersionCode = 1;
  return info;
}

}  // namespace tovrel::provider
