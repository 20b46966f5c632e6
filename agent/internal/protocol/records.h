// The payload records of the gateway and worker messages, with their JSON form: keys in the
// order written, "omitted when empty" fields left out, byte fields as padded base64. Reading is
// lenient (undefined keys ignored, a wrong JSON type refused); the limits are checked by
// Message::Validate and Hello::Validate. Plain values; copy freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace tovrel::protocol {

// One model that the node offers.
struct Offer {
  std::string ModelID;         // model_id
  std::string RequestedAlias;  // requested_alias, a personal alias; omitted when empty
  std::string DisplayName;     // display_name
  std::string Kind;            // omitted when empty (as are the digests below)
  std::string ArtifactSHA256;
  std::string BackendModel;
  std::string RuntimeVersion;
  std::string BackendSHA256;
  std::string BackendTreeSHA256;
  std::string RuntimeManifestSHA256;
  std::vector<std::string> Capabilities;  // omitted when empty
  int64_t ContextSize = 0;                // omitted when 0
  std::string Quantization;               // omitted when empty
  int64_t ArtifactSizeBytes = 0;          // omitted when 0
  std::string SourceURL;                  // omitted when empty
  int64_t MaxConcurrency = 0;             // always written

  base::json::OJson toJson() const;
  static base::Result<Offer> fromJson(const base::json::Json& v);
  bool operator==(const Offer&) const = default;
};

struct PayloadEncryption {
  std::string Scheme;
  std::string PublicKey;  // bytes: 65-byte uncompressed P-256 point

  base::json::OJson toJson() const;
  static base::Result<PayloadEncryption> fromJson(const base::json::Json& v);
  bool operator==(const PayloadEncryption&) const = default;
};

struct Hello {
  std::string NodeID;
  std::string DeviceName;  // omitted when empty
  std::string RunnerVersion;
  int64_t ProtocolVersion = 0;
  int64_t MaxConcurrency = 0;  // omitted when 0
  std::string SecurityLevel;
  std::string ExecutionVariant;
  std::vector<Offer> Offers;
  std::optional<protocol::PayloadEncryption> PayloadEncryption;  // null when absent
  std::string ResponseEncryption;

  // The rules of a valid hello; the first that fails gives the error.
  base::Status Validate() const;

  base::json::OJson toJson() const;
  static base::Result<Hello> fromJson(const base::json::Json& v);
  bool operator==(const Hello&) const = default;
};

struct Welcome {
  std::string NodeID;
  int64_t ProtocolVersion = 0;
  int64_t HeartbeatSeconds = 0;
  std::string SecurityLevel;
  std::string ExecutionVariant;
  std::vector<Offer> Offers;  // omitted when empty

  base::json::OJson toJson() const;
  static base::Result<Welcome> fromJson(const base::json::Json& v);
  bool operator==(const Welcome&) const = default;
};

struct AdmissionReady {
  std::vector<std::string> VerifiedModelIDs;  // omitted when empty
  int64_t VerifiedAtUnixMS = 0;

  base::json::OJson toJson() const;
  static base::Result<AdmissionReady> fromJson(const base::json::Json& v);
  bool operator==(const AdmissionReady&) const = default;
};

struct Heartbeat {
  int64_t UnixMS = 0;
  int64_t ActiveRequests = 0;
  bool Draining = false;

  base::json::OJson toJson() const;
  static base::Result<Heartbeat> fromJson(const base::json::Json& v);
  bool operator==(const Heartbeat&) const = default;
};

struct HeartbeatAck {
  int64_t UnixMS = 0;

  base::json::OJson toJson() const;
  static base::Result<HeartbeatAck> fromJson(const base::json::Json& v);
  bool operator==(const HeartbeatAck&) const = default;
};

// The sealed request body. Byte fields hold raw bytes.
struct EncryptedPayload {
  std::string Scheme;
  std::string EphemeralPublicKey;  // the gateway's one-time P-256 key, 65-byte uncompressed point
  std::string Nonce;               // 12 bytes
  std::string Ciphertext;          // sealed body with its 16-byte tag
  std::string AdditionalData;      // RequestAdditionalData of the envelope

  base::json::OJson toJson() const;
  static base::Result<EncryptedPayload> fromJson(const base::json::Json& v);
  bool operator==(const EncryptedPayload&) const = default;
};

struct RunRequest {
  std::string ModelID;
  std::string Kind;             // omitted when empty
  bool AdmissionProbe = false;  // omitted when false
  std::string SecurityLevel;
  std::string ExecutionVariant;
  std::string RuntimeManifestSHA256;                           // omitted when empty
  std::optional<protocol::EncryptedPayload> EncryptedPayload;  // null when absent
  int64_t DeadlineUnixMS = 0;                                  // 0 or less: no deadline

  base::json::OJson toJson() const;
  static base::Result<RunRequest> fromJson(const base::json::Json& v);
  bool operator==(const RunRequest&) const = default;
};

struct CancelRequest {
  std::string Reason;

  base::json::OJson toJson() const;
  static base::Result<CancelRequest> fromJson(const base::json::Json& v);
  bool operator==(const CancelRequest&) const = default;
};

struct ResponseStart {
  int64_t StatusCode = 0;   // the engine's HTTP status
  std::string ContentType;  // the engine's Content-Type header

  base::json::OJson toJson() const;
  static base::Result<ResponseStart> fromJson(const base::json::Json& v);
  bool operator==(const ResponseStart&) const = default;
};

// One sealed piece of a response body. Byte fields hold raw bytes.
struct EncryptedResponseChunk {
  std::string Scheme;
  uint64_t Sequence = 0;  // from 0 for each request
  std::string Nonce;      // 12 bytes
  std::string Ciphertext;
  std::string AdditionalData;  // ResponseAdditionalData of the chunk

  base::json::OJson toJson() const;
  static base::Result<EncryptedResponseChunk> fromJson(const base::json::Json& v);
  bool operator==(const EncryptedResponseChunk&) const = default;
};

struct ResponseChunk {
  std::optional<EncryptedResponseChunk> EncryptedData;  // null when absent

  base::json::OJson toJson() const;
  static base::Result<ResponseChunk> fromJson(const base::json::Json& v);
  bool operator==(const ResponseChunk&) const = default;
};

struct ResponseEnd {
  std::string FinishReason;  // omitted when empty; never filled by the agent or its workers
  // Written as is; null means absent (omitted). Keys keep the order the sender had.
  base::json::OJson Usage;

  base::json::OJson toJson() const;
  static base::Result<ResponseEnd> fromJson(const base::json::Json& v);
  bool operator==(const ResponseEnd&) const = default;
};

struct RequestFailure {
  std::string Code;
  std::string Message;
  bool Retryable = false;

  base::json::OJson toJson() const;
  static base::Result<RequestFailure> fromJson(const base::json::Json& v);
  bool operator==(const RequestFailure&) const = default;
};

struct SetDrain {
  bool Enabled = false;
  std::string Reason;  // omitted when empty

  base::json::OJson toJson() const;
  static base::Result<SetDrain> fromJson(const base::json::Json& v);
  bool operator==(const SetDrain&) const = default;
};

struct UpdateRequired {
  std::string MinimumRunnerVersion;
  std::string Message;  // omitted when empty

  base::json::OJson toJson() const;
  static base::Result<UpdateRequired> fromJson(const base::json::Json& v);
  bool operator==(const UpdateRequired&) const = default;
};

}  // namespace tovrel::protocol
