// The fixed words of the gateway protocol: version, message types, the payload scheme, execution
// identities, kinds, capabilities, personal aliases and refusal codes in close reasons.
// Constants and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"

namespace tovrel::protocol {

inline constexpr int64_t kProtocolVersion = 2;

// The only payload encryption scheme, for request payloads and response chunks alike.
inline constexpr std::string_view kPayloadScheme = "ecdh-p256-hkdf-sha256-aes-256-gcm";

// Largest message read from the gateway, in bytes.
inline constexpr size_t kMaxGatewayMessageBytes = size_t{48} * 1024 * 1024;

// The sizes a run_request's sealed body may have: at most a 32 MiB body, with its 16-byte tag.
inline constexpr size_t kMinRequestCiphertextBytes = 16;
inline constexpr size_t kMaxRequestCiphertextBytes = (size_t{32} << 20) + 16;

namespace msgtype {
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kWelcome = "welcome";
inline constexpr std::string_view kAdmissionReady = "admission_ready";
inline constexpr std::string_view kHeartbeat = "heartbeat";
inline constexpr std::string_view kHeartbeatAck = "heartbeat_ack";
inline constexpr std::string_view kRunRequest = "run_request";
inline constexpr std::string_view kCancelRequest = "cancel_request";
inline constexpr std::string_view kResponseStart = "response_start";
inline constexpr std::string_view kResponseChunk = "response_chunk";
inline constexpr std::string_view kResponseEnd = "response_end";
inline constexpr std::string_view kRequestFailed = "request_failed";
inline constexpr std::string_view kSetDrain = "set_drain";
inline constexpr std::string_view kUpdateRequired = "update_required";
}  // namespace msgtype

// The two execution identities (security level / execution variant).
inline constexpr std::string_view kSecurityShielded = "shielded";
inline constexpr std::string_view kVariantNativeManaged = "native_managed";
inline constexpr std::string_view kSecurityUnshielded = "unshielded";
inline constexpr std::string_view kVariantConnectedEndpoint = "connected_endpoint";

// Limits shared by the hello and welcome rules.
inline constexpr size_t kMaxOffers = 16;
inline constexpr size_t kMaxNodeIDBytes = 128;  // the runner version has the same limit
inline constexpr size_t kMaxModelIDBytes = 160;
inline constexpr size_t kMaxDisplayNameBytes = 256;

// Hosts an offer's source_url may point at (lower case, without port).
inline constexpr std::string_view kSourceURLHosts[] = {"huggingface.co", "raw.githubusercontent.com"};

// "chat", "ocr", "embeddings", "translation", "speech_to_text".
bool validKind(std::string_view kind);
// The five kinds plus "streaming", "tools", "json_object", "json_schema".
bool validCapability(std::string_view capability);

// Nothing when the pair is one of the two identities, else
// "unsupported execution identity %q/%q".
base::Status ValidateExecutionIdentity(std::string_view securityLevel, std::string_view executionVariant);

// The given pair must be an identity (its error unchanged), the expected pair too
// ("invalid expected execution identity: ..."), and the two must be equal
// ("execution identity %s/%s does not match executor %s/%s").
base::Status ValidateExpectedExecutionIdentity(std::string_view securityLevel,
                                               std::string_view executionVariant,
                                               std::string_view expectedSecurityLevel,
                                               std::string_view expectedExecutionVariant);

// "my/" and a slug of 1 to 64 ASCII characters: [a-z][a-z0-9_]*.
bool validRequestedPersonalAlias(std::string_view alias);

// The code at the front of a WebSocket close reason ("address_in_use: my/coder" gives
// "address_in_use"): the text before the first ": " when it is non-empty and only [a-z_];
// otherwise empty.
std::string RefusalCode(std::string_view reason);

}  // namespace tovrel::protocol
