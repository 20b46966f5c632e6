// Pairing: links this computer to an account by exchanging a one-time pairing code with the
// service in two HTTPS requests (http only on loopback) for a NodeCredential. Also the pairing
// input forms (bare code, or a "tovrel-provider:v2:" payload naming the origin), the origin rule
// shared with other callers, and the device facts sent. Free functions without shared state;
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"
#include "agent/internal/provider/gateway/node_credential.h"

namespace tovrel::provider {

inline constexpr std::string_view kPairingPayloadPrefix = "tovrel-provider:v2:";
inline constexpr std::string_view kPairingCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kPairingCodeLength = 12;
inline constexpr std::string_view kPairPath = "/api/provider/pair";
inline constexpr std::string_view kPairCompletePath = "/api/provider/pair/complete";
// Bytes of a pairing reply that are read; the rest is ignored.
inline constexpr size_t kMaxPairingReplyBytes = 65536;

// The device facts sent with the second pairing request.
struct PairingDeviceInfo {
  std::string DeviceInstanceID;  // device_instance_id
  std::string PreviousNodeID;    // previous_node_id: node id of the credential being replaced
  std::string DeviceName;        // device_name
  std::string Manufacturer;      // manufacturer: "Desktop"
  std::string Model;             // model: "linux"
  std::string Platform;          // platform: "linux"
  std::string OSVersion;         // os_version: "linux"
  std::string Architecture;      // architecture: "amd64"
  std::string AppVersionName;    // app_version_name
  int64_t AppVersionCode = 0;    // app_version_code: 1
};

// A pairing origin and code, both in normal form.
struct PairingTarget {
  std::string Origin;
  std::string Code;
};

// Reads the person's pairing input: a payload "tovrel-provider:v2:<base64url JSON>" naming the
// origin and the code, or a bare code paired with defaultOrigin. Errors: "invalid provider
// pairing payload", the origin's error from normalizePairingGateway, then "pairing code must
// contain 12 letters or digits".
base::Result<PairingTarget> ParsePairingInput(std::string_view input, std::string_view defaultOrigin);

// The code in normal form (12 characters of the alphabet, upper case, "-" and " " removed), or
// "" when the text is not a valid code.
std::string normalizePairingToken(std::string_view text);

// The origin in normal form: scheme and host (optional port), no trailing "/"; https, or http on
// a loopback host. Errors: "pairing gateway must be an HTTP(S) origin", "remote pairing gateway
// must use HTTPS".
base::Result<std::string> normalizePairingGateway(std::string_view text);

// "localhost" (exactly) or a loopback IP literal (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool isLoopbackAddress(std::string_view host);

// Pairs with the gateway: POST <origin>/api/provider/pair with the code, then
// POST <origin>/api/provider/pair/complete with the handshake token and the device facts.
// client may be null (a default client is made). ctx bounds the whole exchange. A redirect is
// followed only to an address that passes the origin rule. The code and tokens never appear in
// an error text. Errors: those of ParsePairingInput, "device instance ID and name are required",
// "contact pairing gateway: ...", "gateway returned invalid pairing data", "pairing rejected
// (<code>): <message>", "gateway returned an invalid pairing handshake", "gateway returned an
// invalid node credential".
base::Result<NodeCredential> PairNode(const base::Context& ctx, std::string_view defaultOrigin,
                                      std::string_view input, std::shared_ptr<base::HttpClient> client,
                                      const PairingDeviceInfo& device);

// "desktop_" and 24 random bytes in unpadded base64url (40 characters).
// Error: "generate device identity: ...".
base::Result<std::string> NewDeviceInstanceID();

// The device facts of this build; a blank deviceName becomes the host name (trimmed either way).
PairingDeviceInfo DefaultPairingDeviceInfo(std::string_view deviceInstanceID, std::string_view previousNodeID,
                                           std::string_view deviceName, std::string_view appVersionName);

}  // namespace tovrel::provider
