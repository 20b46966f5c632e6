#include "agent/internal/protocol/records.h"

#include "agent/internal/protocol/json_fields.h"

namespace tovrel::protocol {

using base::json::Json;
using base::json::ObjectReader;
using base::json::OJson;
using base::json::putOmitEmpty;
using base::json::Unknown;
using jsonfields::bytesValue;
using jsonfields::readBytes;
using jsonfields::readRecord;
using jsonfields::readRecords;
using jsonfields::recordList;

namespace {

// Runs the reader over a fresh record and returns it when every field decoded.
template <class T, class Fn>
base::Result<T> decodeRecord(const Json& v, std::string_view name, Fn&& fields) {
  T out;
  ObjectReader reader(v, Unknown::kIgnore, name);
  fields(reader, out);
  TOVREL_TRYV(reader.finish());
  return out;
}

}  // namespace

OJson Offer::toJson() const {
  OJson o = OJson::object();
  o["model_id"] = ModelID;
  putOmitEmpty(o, "requested_alias", RequestedAlias);
  o["display_name"] = DisplayName;
  putOmitEmpty(o, "kind", Kind);
  putOmitEmpty(o, "artifact_sha256", ArtifactSHA256);
  putOmitEmpty(o, "backend_model", BackendModel);
  putOmitEmpty(o, "runtime_version", RuntimeVersion);
  putOmitEmpty(o, "backend_sha256", BackendSHA256);
  putOmitEmpty(o, "backend_tree_sha256", BackendTreeSHA256);
  putOmitEmpty(o, "runtime_manifest_sha256", RuntimeManifestSHA256);
  putOmitEmpty(o, "capabilities", Capabilities);
  putOmitEmpty(o, "context_size", ContextSize);
  putOmitEmpty(o, "quantization", Quantization);
  putOmitEmpty(o, "artifact_size_bytes", ArtifactSizeBytes);
  putOmitEmpty(o, "source_url", SourceURL);
  o["max_concurrency"] = MaxConcurrency;
  return o;
}

base::Result<Offer> Offer::fromJson(const Json& v) {
  return decodeRecord<Offer>(v, "Offer", [](ObjectReader& r, Offer& o) {
    r.field("model_id", o.ModelID)
        .field("requested_alias", o.RequestedAlias)
        .field("display_name", o.DisplayName)
        .field("kind", o.Kind)
        .field("artifact_sha256", o.ArtifactSHA256)
        .field("backend_model", o.BackendModel)
        .field("runtime_version", o.RuntimeVersion)
        .field("backend_sha256", o.BackendSHA256)
        .field("backend_tree_sha256", o.BackendTreeSHA256)
        .field("runtime_manifest_sha256", o.RuntimeManifestSHA256)
        .field("capabilities", o.Capabilities)
        .field("context_size", o.ContextSize)
        .field("quantization", o.Quantization)
        .field("artifact_size_bytes", o.ArtifactSizeBytes)
        .field("source_url", o.SourceURL)
        .field("max_concurrency", o.MaxConcurrency);
  });
}

OJson PayloadEncryption::toJson() const {
  OJson o = OJson::object();
  o["scheme"] = Scheme;
  o["public_key"] = bytesValue(PublicKey);
  return o;
}

base::Result<PayloadEncryption> PayloadEncryption::fromJson(const Json& v) {
  return decodeRecord<PayloadEncryption>(v, "PayloadEncryption", [](ObjectReader& r, PayloadEncryption& o) {
    r.field("scheme", o.Scheme);
    readBytes(r, "public_key", o.PublicKey);
  });
}

OJson Hello::toJson() const {
  OJson o = OJson::object();
  o["node_id"] = NodeID;
  putOmitEmpty(o, "device_name", DeviceName);
  o["runner_version"] = RunnerVersion;
  o["protocol_version"] = ProtocolVersion;
  putOmitEmpty(o, "max_concurrency", MaxConcurrency);
  o["security_level"] = SecurityLevel;
  o["execution_variant"] = ExecutionVariant;
  o["offers"] = recordList(Offers);
  o["payload_encryption"] = PayloadEncryption ? PayloadEncryption->toJson() : OJson(nullptr);
  o["response_encryption"] = ResponseEncryption;
  return o;
}

base::Result<Hello> Hello::fromJson(const Json& v) {
  return decodeRecord<Hello>(v, "Hello", [](ObjectReader& r, Hello& o) {
    r.field("node_id", o.NodeID)
        .field("device_name", o.DeviceName)
        .field("runner_version", o.RunnerVersion)
        .field("protocol_version", o.ProtocolVersion)
        .field("max_concurrency", o.MaxConcurrency)
        .field("security_level", o.SecurityLevel)
        .field("execution_variant", o.ExecutionVariant);
    readRecords(r, "offers", o.Offers);
    readRecord(r, "payload_encryption", o.PayloadEncryption);
    r.field("response_encryption", o.ResponseEncryption);
  });
}

OJson Welcome::toJson() const {
  OJson o = OJson::object();
  o["node_id"] = NodeID;
  o["protocol_version"] = ProtocolVersion;
  o["heartbeat_seconds"] = HeartbeatSeconds;
  o["security_level"] = SecurityLevel;
  o["execution_variant"] = ExecutionVariant;
  if (!Offers.empty()) o["offers"] = recordList(Offers);
  return o;
}

base::Result<Welcome> Welcome::fromJson(const Json& v) {
  return decodeRecord<Welcome>(v, "Welcome", [](ObjectReader& r, Welcome& o) {
    r.field("node_id", o.NodeID)
        .field("protocol_version", o.ProtocolVersion)
        .field("heartbeat_seconds", o.HeartbeatSeconds)
        .field("security_level", o.SecurityLevel)
        .field("execution_variant", o.ExecutionVariant);
    readRecords(r, "offers", o.Offers);
  });
}

OJson AdmissionReady::toJson() const {
  OJson o = OJson::object();
  putOmitEmpty(o, "verified_model_ids", VerifiedModelIDs);
  o["verified_at_unix_ms"] = VerifiedAtUnixMS;
  return o;
}

base::Result<AdmissionReady> AdmissionReady::fromJson(const Json& v) {
  return decodeRecord<AdmissionReady>(v, "AdmissionReady", [](ObjectReader& r, AdmissionReady& o) {
    r.field("verified_model_ids", o.VerifiedModelIDs).field("verified_at_unix_ms", o.VerifiedAtUnixMS);
  });
}

OJson Heartbeat::toJson() const {
  OJson o = OJson::object();
  o["unix_ms"] = UnixMS;
  o["active_requests"] = ActiveRequests;
  o["draining"] = Draining;
  return o;
}

base::Result<Heartbeat> Heartbeat::fromJson(const Json& v) {
  return decodeRecord<Heartbeat>(v, "Heartbeat", [](ObjectReader& r, Heartbeat& o) {
    r.field("unix_ms", o.UnixMS).field("active_requests", o.ActiveRequests).field("draining", o.Draining);
  });
}

OJson HeartbeatAck::toJson() const {
  OJson o = OJson::object();
  o["unix_ms"] = UnixMS;
  return o;
}

base::Result<HeartbeatAck> HeartbeatAck::fromJson(const Json& v) {
  return decodeRecord<HeartbeatAck>(v, "HeartbeatAck",
                                    [](ObjectReader& r, HeartbeatAck& o) { r.field("unix_ms", o.UnixMS); });
}

OJson EncryptedPayload::toJson() const {
  OJson o = OJson::object();
  o["scheme"] = Scheme;
  o["ephemeral_public_key"] = bytesValue(EphemeralPublicKey);
  o["nonce"] = bytesValue(Nonce);
  o["ciphertext"] = bytesValue(Ciphertext);
  o["additional_data"] = bytesValue(AdditionalData);
  return o;
}

base::Result<EncryptedPayload> EncryptedPayload::fromJson(const Json& v) {
  return decodeRecord<EncryptedPayload>(v, "EncryptedPayload", [](ObjectReader& r, EncryptedPayload& o) {
    r.field("scheme", o.Scheme);
    readBytes(r, "ephemeral_public_key", o.EphemeralPublicKey);
    readBytes(r, "nonce", o.Nonce);
    readBytes(r, "ciphertext", o.Ciphertext);
    readBytes(r, "additional_data", o.AdditionalData);
  });
}

OJson RunRequest::toJson() const {
  OJson o = OJson::object();
  o["model_id"] = ModelID;
  putOmitEmpty(o, "kind", Kind);
  putOmitEmpty(o, "admission_probe", AdmissionProbe);
  o["security_level"] = SecurityLevel;
  o["execution_variant"] = ExecutionVariant;
  putOmitEmpty(o, "runtime_manifest_sha256", RuntimeManifestSHA256);
  o["encrypted_payload"] = EncryptedPayload ? EncryptedPayload->toJson() : OJson(nullptr);
  o["deadline_unix_ms"] = DeadlineUnixMS;
  return o;
}

base::Result<RunRequest> RunRequest::fromJson(const Json& v) {
  return decodeRecord<RunRequest>(v, "RunRequest", [](ObjectReader& r, RunRequest& o) {
    r.field("model_id", o.ModelID)
        .field("kind", o.Kind)
        .field("admission_probe", o.AdmissionProbe)
        .field("security_level", o.SecurityLevel)
        .field("execution_variant", o.ExecutionVariant)
        .field("runtime_manifest_sha256", o.RuntimeManifestSHA256);
    readRecord(r, "encrypted_payload", o.EncryptedPayload);
    r.field("deadline_unix_ms", o.DeadlineUnixMS);
  });
}

OJson CancelRequest::toJson() const {
  OJson o = OJson::object();
  o["reason"] = Reason;
  return o;
}

base::Result<CancelRequest> CancelRequest::fromJson(const Json& v) {
  return decodeRecord<CancelRequest>(v, "CancelRequest",
                                     [](ObjectReader& r, CancelRequest& o) { r.field("reason", o.Reason); });
}

OJson ResponseStart::toJson() const {
  OJson o = OJson::object();
  o["status_code"] = StatusCode;
  o["content_type"] = ContentType;
  return o;
}

base::Result<ResponseStart> ResponseStart::fromJson(const Json& v) {
  return decodeRecord<ResponseStart>(v, "ResponseStart", [](ObjectReader& r, ResponseStart& o) {
    r.field("status_code", o.StatusCode).field("content_type", o.ContentType);
  });
}

OJson EncryptedResponseChunk::toJson() const {
  OJson o = OJson::object();
  o["scheme"] = Scheme;
  o["sequence"] = Sequence;
  o["nonce"] = bytesValue(Nonce);
  o["ciphertext"] = bytesValue(Ciphertext);
  o["additional_data"] = bytesValue(AdditionalData);
  return o;
}

base::Result<EncryptedResponseChunk> EncryptedResponseChunk::fromJson(const Json& v) {
  return decodeRecord<EncryptedResponseChunk>(v, "EncryptedResponseChunk",
                                              [](ObjectReader& r, EncryptedResponseChunk& o) {
                                                r.field("scheme", o.Scheme).field("sequence", o.Sequence);
                                                readBytes(r, "nonce", o.Nonce);
                                                readBytes(r, "ciphertext", o.Ciphertext);
                                                readBytes(r, "additional_data", o.AdditionalData);
                                              });
}

OJson ResponseChunk::toJson() const {
  OJson o = OJson::object();
  o["encrypted_data"] = EncryptedData ? EncryptedData->toJson() : OJson(nullptr);
  return o;
}

base::Result<ResponseChunk> ResponseChunk::fromJson(const Json& v) {
  return decodeRecord<ResponseChunk>(v, "ResponseChunk", [](ObjectReader& r, ResponseChunk& o) {
    readRecord(r, "encrypted_data", o.EncryptedData);
  });
}

OJson ResponseEnd::toJson() const {
  OJson o = OJson::object();
  putOmitEmpty(o, "finish_reason", FinishReason);
  if (!Usage.is_null()) o["usage"] = Usage;
  return o;
}

base::Result<ResponseEnd> ResponseEnd::fromJson(const Json& v) {
  return decodeRecord<ResponseEnd>(v, "ResponseEnd", [](ObjectReader& r, ResponseEnd& o) {
    r.field("finish_reason", o.FinishReason);
    r.nested("usage", [&o](const Json& u) -> base::Status {
      // A plain json object keeps its keys sorted; DecodeMessage restores the sender's order.
      if (!u.is_null()) o.Usage = OJson::parse(u.dump(-1, ' ', false, Json::error_handler_t::replace));
      return {};
    });
  });
}

OJson RequestFailure::toJson() const {
  OJson o = OJson::object();
  o["code"] = Code;
  o["message"] = Message;
  o["retryable"] = Retryable;
  return o;
}

base::Result<RequestFailure> RequestFailure::fromJson(const Json& v) {
  return decodeRecord<RequestFailure>(v, "RequestFailure", [](ObjectReader& r, RequestFailure& o) {
    r.field("code", o.Code).field("message", o.Message).field("retryable", o.Retryable);
  });
}

OJson SetDrain::toJson() const {
  OJson o = OJson::object();
  o["enabled"] = Enabled;
  putOmitEmpty(o, "reason", Reason);
  return o;
}

base::Result<SetDrain> SetDrain::fromJson(const Json& v) {
  return decodeRecord<SetDrain>(v, "SetDrain", [](ObjectReader& r, SetDrain& o) {
    r.field("enabled", o.Enabled).field("reason", o.Reason);
  });
}

OJson UpdateRequired::toJson() const {
  OJson o = OJson::object();
  o["minimum_runner_version"] = MinimumRunnerVersion;
  putOmitEmpty(o, "message", Message);
  return o;
}

base::Result<UpdateRequired> UpdateRequired::fromJson(const Json& v) {
  return decodeRecord<UpdateRequired>(v, "UpdateRequired", [](ObjectReader& r, UpdateRequired& o) {
    r.field("minimum_runner_version", o.MinimumRunnerVersion).field("message", o.Message);
  });
}

}  // namespace tovrel::protocol
