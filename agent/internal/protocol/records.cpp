/*
 * Turns the protocol's payload records into JSON and back. Each record has one constexpr table
 * that pairs its JSON keys with its members, and toJson and fromJson of that record both run on
 * this table, so key names and omission rules cannot drift apart between writing and reading. A
 * table that holds another record takes that record's table as its codec, so the inner tables
 * stand above the outer ones. No state is kept between calls, and a decoding failure comes back in
 * the Result.
 */
#include "agent/internal/protocol/records.h"

#include "agent/internal/base/json_record.h"
#include "agent/internal/protocol/json_fields.h"

namespace tovrel::protocol {

namespace json = base::json;
using json::Empty;
using json::field;
using json::Json;
using json::OJson;
using jsonfields::Bytes;

namespace {

// Passed to each table below, so a peer may start sending a new key before this side knows it; the
// key is skipped and the rest of the record still decodes.
constexpr json::Unknown kLenient = json::Unknown::kIgnore;

// The usage object is kept as the sender wrote it; null is absent.
struct SenderObject {
  // Only null counts as empty: a usage of {} is still written as "usage":{}, while a null one
  // leaves the key out.
  static OJson encode(const OJson& v) { return v; }
  static bool empty(const OJson& v) { return v.is_null(); }
  // Json and OJson are different types, so the value crosses over as text. A sender's
  // {"b":1,"a":2} therefore leaves here as {"a":2,"b":1}. The replace handler matters because the
  // default one throws on invalid UTF-8, and here such bytes become the replacement character
  // instead.
  static void decode(json::ObjectReader& reader, std::string_view key, OJson& out) {
    reader.nested(key, [&out](const Json& u) -> base::Status {
      // A plain json object keeps its keys sorted; DecodeMessage restores the sender's order.
      if (!u.is_null()) out = OJson::parse(u.dump(-1, ' ', false, Json::error_handler_t::replace));
      // The callback succeeds for whatever JSON type arrives, so a number or an array is stored
      // too; a null leaves out as it was, which is null in a fresh ResponseEnd.
      return {};
    });
  }
};

// Stands before kHello and kWelcome, which nest it. The fields without Empty::kOmitted are written
// even when empty: an offer with both numbers at 0 still has "max_concurrency":0 but no
// "context_size". Adding or dropping kOmitted changes the text the peer receives.
constexpr auto kOffer = json::record<Offer>(
    "Offer", kLenient, field("model_id", &Offer::ModelID),
    field("requested_alias", &Offer::RequestedAlias, Empty::kOmitted),
    field("display_name", &Offer::DisplayName), field("kind", &Offer::Kind, Empty::kOmitted),
    field("artifact_sha256", &Offer::ArtifactSHA256, Empty::kOmitted),
    field("backend_model", &Offer::BackendModel, Empty::kOmitted),
    field("runtime_version", &Offer::RuntimeVersion, Empty::kOmitted),
    field("backend_sha256", &Offer::BackendSHA256, Empty::kOmitted),
    field("backend_tree_sha256", &Offer::BackendTreeSHA256, Empty::kOmitted),
    field("runtime_manifest_sha256", &Offer::RuntimeManifestSHA256, Empty::kOmitted),
    field("capabilities", &Offer::Capabilities, Empty::kOmitted),
    field("context_size", &Offer::ContextSize, Empty::kOmitted),
    field("quantization", &Offer::Quantization, Empty::kOmitted),
    field("artifact_size_bytes", &Offer::ArtifactSizeBytes, Empty::kOmitted),
    field("source_url", &Offer::SourceURL, Empty::kOmitted),
    field("max_concurrency", &Offer::MaxConcurrency));

// Bytes{} marks a member that holds raw bytes and travels as base64, since raw key bytes are
// seldom valid UTF-8 for a JSON string. A 65-byte point becomes 88 characters. Without the codec
// the member would be handled as plain text.
constexpr auto kPayloadEncryption = json::record<PayloadEncryption>(
    "PayloadEncryption", kLenient, field("scheme", &PayloadEncryption::Scheme),
    field("public_key", &PayloadEncryption::PublicKey, Empty::kNull, Bytes{}));

// The node-wide max_concurrency is left out at 0, unlike the key of the same name in an offer. The
// absent payload_encryption keeps its key with the value null, so a reader of the text must expect
// null there as well as an object.
constexpr auto kHello = json::record<Hello>(
    "Hello", kLenient, field("node_id", &Hello::NodeID),
    field("device_name", &Hello::DeviceName, Empty::kOmitted), field("runner_version", &Hello::RunnerVersion),
    field("protocol_version", &Hello::ProtocolVersion),
    field("max_concurrency", &Hello::MaxConcurrency, Empty::kOmitted),
    field("security_level", &Hello::SecurityLevel), field("execution_variant", &Hello::ExecutionVariant),
    field("offers", &Hello::Offers, Empty::kNull, kOffer),
    field("payload_encryption", &Hello::PayloadEncryption, Empty::kNull, kPayloadEncryption),
    field("response_encryption", &Hello::ResponseEncryption));

// Shares kOffer with kHello, so a change to the offer's keys alters both messages at once. Only
// the empty case differs: here an empty list drops the key, while kHello uses Empty::kNull.
constexpr auto kWelcome = json::record<Welcome>("Welcome", kLenient, field("node_id", &Welcome::NodeID),
                                                field("protocol_version", &Welcome::ProtocolVersion),
                                                field("heartbeat_seconds", &Welcome::HeartbeatSeconds),
                                                field("security_level", &Welcome::SecurityLevel),
                                                field("execution_variant", &Welcome::ExecutionVariant),
                                                field("offers", &Welcome::Offers, Empty::kOmitted, kOffer));

// With no verified models the list's key disappears but the time stays, so a default record
// encodes as {"verified_at_unix_ms":0}.
constexpr auto kAdmissionReady = json::record<AdmissionReady>(
    "AdmissionReady", kLenient,
    field("verified_model_ids", &AdmissionReady::VerifiedModelIDs, Empty::kOmitted),
    field("verified_at_unix_ms", &AdmissionReady::VerifiedAtUnixMS));

// No field is omitted when empty: an idle node still spells out "active_requests":0 and
// "draining":false, so the zero state is stated and not implied by a missing key.
constexpr auto kHeartbeat = json::record<Heartbeat>(
    "Heartbeat", kLenient, field("unix_ms", &Heartbeat::UnixMS),
    field("active_requests", &Heartbeat::ActiveRequests), field("draining", &Heartbeat::Draining));

constexpr auto kHeartbeatAck =
    json::record<HeartbeatAck>("HeartbeatAck", kLenient, field("unix_ms", &HeartbeatAck::UnixMS));

// The four byte fields need Bytes{} because they hold arbitrary binary; the 12-byte nonce, for
// example, becomes 16 base64 characters. The scheme is ordinary text and goes without the codec.
constexpr auto kEncryptedPayload = json::record<EncryptedPayload>(
    "EncryptedPayload", kLenient, field("scheme", &EncryptedPayload::Scheme),
    field("ephemeral_public_key", &EncryptedPayload::EphemeralPublicKey, Empty::kNull, Bytes{}),
    field("nonce", &EncryptedPayload::Nonce, Empty::kNull, Bytes{}),
    field("ciphertext", &EncryptedPayload::Ciphertext, Empty::kNull, Bytes{}),
    field("additional_data", &EncryptedPayload::AdditionalData, Empty::kNull, Bytes{}));

// admission_probe appears only when true, so an ordinary request carries no trace of it.
// deadline_unix_ms is written even at 0, which means no deadline. This table must follow
// kEncryptedPayload, which it nests.
constexpr auto kRunRequest = json::record<RunRequest>(
    "RunRequest", kLenient, field("model_id", &RunRequest::ModelID),
    field("kind", &RunRequest::Kind, Empty::kOmitted),
    field("admission_probe", &RunRequest::AdmissionProbe, Empty::kOmitted),
    field("security_level", &RunRequest::SecurityLevel),
    field("execution_variant", &RunRequest::ExecutionVariant),
    field("runtime_manifest_sha256", &RunRequest::RuntimeManifestSHA256, Empty::kOmitted),
    field("encrypted_payload", &RunRequest::EncryptedPayload, Empty::kNull, kEncryptedPayload),
    field("deadline_unix_ms", &RunRequest::DeadlineUnixMS));

constexpr auto kCancelRequest =
    json::record<CancelRequest>("CancelRequest", kLenient, field("reason", &CancelRequest::Reason));

constexpr auto kResponseStart =
    json::record<ResponseStart>("ResponseStart", kLenient, field("status_code", &ResponseStart::StatusCode),
                                field("content_type", &ResponseStart::ContentType));

// The sequence has no Empty argument because 0 is a real value, that of a request's first chunk,
// and has to appear as "sequence":0. It is unsigned 64-bit, unlike the signed numbers of the other
// records.
constexpr auto kEncryptedResponseChunk = json::record<EncryptedResponseChunk>(
    "EncryptedResponseChunk", kLenient, field("scheme", &EncryptedResponseChunk::Scheme),
    field("sequence", &EncryptedResponseChunk::Sequence),
    field("nonce", &EncryptedResponseChunk::Nonce, Empty::kNull, Bytes{}),
    field("ciphertext", &EncryptedResponseChunk::Ciphertext, Empty::kNull, Bytes{}),
    field("additional_data", &EncryptedResponseChunk::AdditionalData, Empty::kNull, Bytes{}));

// The sealed chunk sits one level down under encrypted_data; when the optional is unset the key
// stays with null.
constexpr auto kResponseChunk = json::record<ResponseChunk>(
    "ResponseChunk", kLenient,
    field("encrypted_data", &ResponseChunk::EncryptedData, Empty::kNull, kEncryptedResponseChunk));

// Both fields vanish when empty, so a default ResponseEnd encodes as {}. SenderObject supplies the
// encoding, the emptiness test and the decoding for usage, which has no fixed set of keys.
constexpr auto kResponseEnd = json::record<ResponseEnd>(
    "ResponseEnd", kLenient, field("finish_reason", &ResponseEnd::FinishReason, Empty::kOmitted),
    field("usage", &ResponseEnd::Usage, Empty::kOmitted, SenderObject{}));

// retryable is written when false as well, so the receiver reads a definite answer.
constexpr auto kRequestFailure = json::record<RequestFailure>(
    "RequestFailure", kLenient, field("code", &RequestFailure::Code),
    field("message", &RequestFailure::Message), field("retryable", &RequestFailure::Retryable));

// enabled must be present in both states, since false is the order to stop draining: that message
// is {"enabled":false} when no reason is given.
constexpr auto kSetDrain = json::record<SetDrain>("SetDrain", kLenient, field("enabled", &SetDrain::Enabled),
                                                  field("reason", &SetDrain::Reason, Empty::kOmitted));

constexpr auto kUpdateRequired = json::record<UpdateRequired>(
    "UpdateRequired", kLenient, field("minimum_runner_version", &UpdateRequired::MinimumRunnerVersion),
    field("message", &UpdateRequired::Message, Empty::kOmitted));

}  // namespace

// Defines both conversions of one record from a single table argument, so the two directions
// cannot be given different tables. The definitions lie outside the unnamed namespace because they
// are members of types declared in the header.
#define TOVREL_RECORD_JSON(Type, fields)                             \
  OJson Type::toJson() const { return json::encode(*this, fields); } \
  base::Result<Type> Type::fromJson(const Json& v) { return json::decode(v, fields); }

// A new record needs its table above and a line here; without the line, code that calls its toJson
// or fromJson fails to link. The order of these lines is free, because nesting goes through the
// tables and not through these methods.
TOVREL_RECORD_JSON(Offer, kOffer)
TOVREL_RECORD_JSON(PayloadEncryption, kPayloadEncryption)
TOVREL_RECORD_JSON(Hello, kHello)
TOVREL_RECORD_JSON(Welcome, kWelcome)
TOVREL_RECORD_JSON(AdmissionReady, kAdmissionReady)
TOVREL_RECORD_JSON(Heartbeat, kHeartbeat)
TOVREL_RECORD_JSON(HeartbeatAck, kHeartbeatAck)
TOVREL_RECORD_JSON(EncryptedPayload, kEncryptedPayload)
TOVREL_RECORD_JSON(RunRequest, kRunRequest)
TOVREL_RECORD_JSON(CancelRequest, kCancelRequest)
TOVREL_RECORD_JSON(ResponseStart, kResponseStart)
TOVREL_RECORD_JSON(EncryptedResponseChunk, kEncryptedResponseChunk)
TOVREL_RECORD_JSON(ResponseChunk, kResponseChunk)
TOVREL_RECORD_JSON(ResponseEnd, kResponseEnd)
TOVREL_RECORD_JSON(RequestFailure, kRequestFailure)
TOVREL_RECORD_JSON(SetDrain, kSetDrain)
TOVREL_RECORD_JSON(UpdateRequired, kUpdateRequired)

#undef TOVREL_RECORD_JSON

}  // namespace tovrel::protocol
