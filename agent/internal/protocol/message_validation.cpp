// The envelope check that every received message passes: version, request id and the rules of
// the payload that the type names.
#include <set>

#include "agent/internal/base/text.h"
#include "agent/internal/protocol/message.h"

namespace tovrel::protocol {

namespace {

// Applied in Validate before the type is looked at, so it binds even messages that don't need a
// request id. The limits below are all inclusive and count bytes, not characters.
constexpr size_t kMaxRequestIDBytes = 128;
constexpr int64_t kMaxHeartbeatSeconds = 300;
constexpr size_t kMaxVerifiedModelIDs = 16;
// Evaluates to 65536 + 16 = 65552. The size_t inside the shift keeps the arithmetic in the type
// that the sizes are compared in.
constexpr size_t kMaxChunkCiphertextBytes = (size_t{64} << 10) + 16;  // 64 KiB piece plus tag
// The length of a tag alone, so a chunk that carries an empty piece still passes.
constexpr size_t kMinCiphertextBytes = 16;
constexpr size_t kMaxAdditionalDataBytes = 1024;
constexpr size_t kMaxFailureCodeBytes = 128;
constexpr size_t kMaxMessageTextBytes = 2048;
constexpr size_t kMaxVersionBytes = 128;

// Both ends are allowed: inRange(16, 16, 65552) is true and inRange(15, 16, 65552) is false.
bool inRange(size_t n, size_t low, size_t high) { return n >= low && n <= high; }

// The checks run from cheap to detailed: presence, settings and offer count, execution identity,
// then the offers one by one. The first failure decides the error text.
base::Status validateWelcome(const std::optional<Welcome>& w) {
  if (!w) return base::fail("welcome payload is required");
  if (w->ProtocolVersion != kProtocolVersion || w->HeartbeatSeconds < 1 ||
      w->HeartbeatSeconds > kMaxHeartbeatSeconds || w->Offers.size() > kMaxOffers) {
    return base::fail("welcome contains invalid protocol or heartbeat settings");
  }
  if (auto identity = ValidateExecutionIdentity(w->SecurityLevel, w->ExecutionVariant); !identity) {
    return base::failWrap("welcome", identity.error());
  }
  // The set holds views into w->Offers, which is neither changed nor freed while the set lives, so
  // no id is copied.
  std::set<std::string_view> seen;
  for (const Offer& offer : w->Offers) {
    if (!inRange(offer.ModelID.size(), 1, kMaxModelIDBytes) ||
        offer.DisplayName.size() > kMaxDisplayNameBytes) {
      return base::fail("welcome contains an invalid offer");
    }
    // insert reports false when an equal id is already there. Ids are compared byte for byte, so
    // "a" and "A" count as different offers.
    if (!seen.insert(offer.ModelID).second) return base::fail("welcome contains duplicate offers");
  }
  return {};
}

base::Status validateAdmission(const std::optional<AdmissionReady>& a) {
  // A missing payload, a time below 1 and too many ids share one error. An empty id list is valid,
  // because only the upper bound is tested.
  if (!a || a->VerifiedAtUnixMS < 1 || a->VerifiedModelIDs.size() > kMaxVerifiedModelIDs) {
    return base::fail("admission_ready contains invalid verification metadata");
  }
  std::set<std::string_view> seen;
  for (const std::string& id : a->VerifiedModelIDs) {
    if (!inRange(id.size(), 1, kMaxModelIDBytes))
      return base::fail("admission_ready contains an invalid model id");
    if (!seen.insert(id).second) return base::fail("admission_ready contains a duplicate model id");
  }
  return {};
}

// Short-circuiting makes the leading p test guard the dereferences after it. 65 is the length of
// an uncompressed P-256 point and 12 that of the GCM nonce. Only the sizes are tested here, so a
// 65-byte key that is not a point on the curve still passes.
bool validEncryptedPayload(const std::optional<EncryptedPayload>& p) {
  return p && p->Scheme == kPayloadScheme && p->EphemeralPublicKey.size() == 65 && p->Nonce.size() == 12 &&
         inRange(p->Ciphertext.size(), kMinRequestCiphertextBytes, kMaxRequestCiphertextBytes) &&
         inRange(p->AdditionalData.size(), 1, kMaxAdditionalDataBytes);
}

base::Status validateRunRequest(const std::string& requestID, const std::optional<RunRequest>& r) {
  if (requestID.empty() || !r) return base::fail("run_request requires request_id and payload");
  if (r->ModelID.empty()) return base::fail("run_request requires model_id");
  // An empty kind is accepted for an ordinary request. The next check takes that freedom away from
  // admission probes.
  if (!r->Kind.empty() && !validKind(r->Kind)) return base::fail("run_request contains an invalid kind");
  if (r->AdmissionProbe && r->Kind.empty()) return base::fail("admission probe requires a capability kind");
  if (auto identity = ValidateExecutionIdentity(r->SecurityLevel, r->ExecutionVariant); !identity) {
    return base::failWrap("run_request", identity.error());
  }
  if (!validEncryptedPayload(r->EncryptedPayload))
    return base::fail("run_request contains an invalid encrypted payload");
  return {};
}

// Checks the request id, the scheme and the sizes. The sequence number is not looked at, so order
// and gaps between chunks are not judged here.
base::Status validateChunk(const std::string& requestID, const std::optional<ResponseChunk>& c) {
  if (requestID.empty() || !c || !c->EncryptedData)
    return base::fail("response_chunk requires request_id and payload");
  // Both optionals were tested above, so binding the reference can't touch an empty one.
  const EncryptedResponseChunk& d = *c->EncryptedData;
  if (d.Scheme != kPayloadScheme || d.Nonce.size() != 12 ||
      !inRange(d.Ciphertext.size(), kMinCiphertextBytes, kMaxChunkCiphertextBytes) ||
      !inRange(d.AdditionalData.size(), 1, kMaxAdditionalDataBytes)) {
    return base::fail("response_chunk contains invalid encrypted data");
  }
  return {};
}

// The rule of the messages that need a request id and a payload and check nothing else.
template <class T>
base::Status requireIDAndPayload(const std::string& requestID, const std::optional<T>& payload,
                                 std::string_view type) {
  if (requestID.empty() || !payload)
    return base::fail(std::string(type) + " requires request_id and payload");
  return {};
}

}  // namespace

// The order is fixed: version, request id length, then the type. A message with a wrong version
// and an unknown type is therefore reported for its version. Only the payload that Type names is
// examined; other payloads that happen to be set are ignored.
base::Status Message::Validate() const {
  if (Version != kProtocolVersion)
    return base::fail("unsupported protocol version " + std::to_string(Version));
  // Only the upper bound is general. Whether an empty id is allowed depends on the type, so that
  // test sits in the branches.
  if (RequestID.size() > kMaxRequestIDBytes) return base::fail("request_id exceeds protocol limit");

  if (Type == msgtype::kHello) {
    if (!Hello) return base::fail("hello payload is required");
    return Hello->Validate();
  }
  if (Type == msgtype::kWelcome) return validateWelcome(Welcome);
  if (Type == msgtype::kAdmissionReady) return validateAdmission(Admission);
  if (Type == msgtype::kHeartbeat) {
    if (!Heartbeat) return base::fail("heartbeat payload is required");
    // Zero means idle and is valid. The heartbeat's own timestamp is not checked, unlike the one
    // in heartbeat_ack.
    if (Heartbeat->ActiveRequests < 0) return base::fail("heartbeat active_requests must not be negative");
    return {};
  }
  if (Type == msgtype::kHeartbeatAck) {
    if (!HeartbeatAck || HeartbeatAck->UnixMS < 1) {
      return base::fail("heartbeat_ack requires a positive heartbeat timestamp");
    }
    return {};
  }
  if (Type == msgtype::kRunRequest) return validateRunRequest(RequestID, Request);
  if (Type == msgtype::kCancelRequest) return requireIDAndPayload(RequestID, Cancel, Type);
  if (Type == msgtype::kResponseStart) {
    // Has to come first, since it returns early when Start is empty and the next line dereferences
    // it.
    TOVREL_TRYV(requireIDAndPayload(RequestID, Start, Type));
    if (Start->StatusCode < 100 || Start->StatusCode > 599) {
      return base::fail("response_start contains invalid status code");
    }
    return {};
  }
  if (Type == msgtype::kResponseChunk) return validateChunk(RequestID, Chunk);
  if (Type == msgtype::kResponseEnd) return requireIDAndPayload(RequestID, End, Type);
  if (Type == msgtype::kRequestFailed) {
    TOVREL_TRYV(requireIDAndPayload(RequestID, Failure, Type));
    // An empty code passes, as only the upper limits are tested: 128 bytes for the code and 2048
    // for the text.
    if (Failure->Code.size() > kMaxFailureCodeBytes || Failure->Message.size() > kMaxMessageTextBytes) {
      return base::fail("request_failed exceeds protocol limit");
    }
    return {};
  }
  if (Type == msgtype::kSetDrain) {
    // Presence is the whole rule; the payload's content is not examined.
    if (!Drain) return base::fail("set_drain payload is required");
    return {};
  }
  if (Type == msgtype::kUpdateRequired) {
    // A missing payload and an empty version give the same error. The size limits follow
    // separately, so an oversized version is told apart from a missing one.
    if (!Update || Update->MinimumRunnerVersion.empty()) {
      return base::fail("update_required requires minimum_runner_version");
    }
    if (Update->MinimumRunnerVersion.size() > kMaxVersionBytes ||
        Update->Message.size() > kMaxMessageTextBytes) {
      return base::fail("update_required exceeds protocol limit");
    }
    return {};
  }
  // Reached when no branch matched, the empty type included. Quoting keeps an empty type visible
  // in the error text.
  return base::fail("unsupported message type " + base::quote(Type));
}

}  // namespace tovrel::protocol
