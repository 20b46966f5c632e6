/*
 * Checks Message::Validate with tables of small changes to valid messages. Each row names a
 * message type, a change and the exact error expected, and check builds a fresh message for it, so
 * rows don't affect one another and can stand in any order. A separate test proves that the
 * unchanged messages are valid, which is what lets a failing row be blamed on its change. Many
 * rows come in pairs on either side of a limit, and some pin down what Validate deliberately
 * leaves unchecked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/internal/protocol/message.h"
#include "agent/internal/protocol/test_messages.h"

namespace tovrel::protocol {
namespace {

using testdata::validMessage;

// One table row, filled by position as name, type, change, error, so the order of the fields
// matters to every table below. The type is a view that is not copied; the rows use msgtype
// constants and literals, which outlive it.
struct Case {
  std::string name;
  std::string_view type;
  // May be null, in which case the message is tested as validMessage built it.
  std::function<void(Message&)> change;
  std::string error;  // empty: valid
};

// Runs every row even after one has failed, so one run shows all the broken rules.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the row's name to any failure reported during this pass of the loop; without it the
    // failures of a table would look alike.
    SCOPED_TRACE(c.name);
    // Built anew for each row, so a change such as a reset payload can't leak into the next one.
    Message m = validMessage(c.type);
    // Calling an empty std::function throws, hence the test for rows that pass nullptr.
    if (c.change) c.change(m);
    // The whole error text is given, not just success or failure, so a row also shows which rule
    // fired first.
    testdata::expectStatus(m.Validate(), c.error);
  }
}

// The baseline for the tables: if a fixture here stops being valid, rows built on it may fail for
// the wrong reason. A new message type needs an entry in this list as well as a branch in
// Validate.
TEST(MessageValidate, EveryTypeHasAValidForm) {
  for (std::string_view type :
       {msgtype::kHello, msgtype::kWelcome, msgtype::kAdmissionReady, msgtype::kHeartbeat,
        msgtype::kHeartbeatAck, msgtype::kRunRequest, msgtype::kCancelRequest, msgtype::kResponseStart,
        msgtype::kResponseChunk, msgtype::kResponseEnd, msgtype::kRequestFailed, msgtype::kSetDrain,
        msgtype::kUpdateRequired}) {
    SCOPED_TRACE(type);
    auto status = validMessage(type).Validate();
    // The text after << is evaluated only when the expectation fails, so error() is not called on
    // a successful status.
    EXPECT_TRUE(status.has_value()) << status.error().text();
  }
}

// Covers what Validate does before and around the type dispatch. The type "ping" has no branch, so
// its rows show which of two faults is reported: the version and the request id length both win
// over the unknown type.
TEST(MessageValidate, EnvelopeRules) {
  // The 128 and 129 byte ids sit on either side of kMaxRequestIDBytes. They are tried on a
  // heartbeat, which needs no request id, to show that the limit holds there too.
  check({
      {"version 1 wins over an unknown type", "ping", [](Message& m) { m.Version = 1; },
       "unsupported protocol version 1"},
      {"unknown type quoted", "ping", nullptr, "unsupported message type \"ping\""},
      {"empty type", "", nullptr, "unsupported message type \"\""},
      {"request id of 128 bytes", msgtype::kHeartbeat,
       [](Message& m) { m.RequestID = std::string(128, 'r'); }, ""},
      {"request id of 129 bytes on a heartbeat", msgtype::kHeartbeat,
       [](Message& m) { m.RequestID = std::string(129, 'r'); }, "request_id exceeds protocol limit"},
      {"request id limit before the type", "ping", [](Message& m) { m.RequestID = std::string(129, 'r'); },
       "request_id exceeds protocol limit"},
      {"only the named payload counts", msgtype::kHeartbeat,
       [](Message& m) {
         // The payload that the type names is removed and another type's valid payload is set
         // instead. The error must still be about the heartbeat, which shows that a foreign
         // payload can't stand in for it.
         m.Heartbeat.reset();
         // The 5 makes this a payload that heartbeat_ack itself would accept, as its time only has
         // to be at least 1.
         m.HeartbeatAck = HeartbeatAck{5};
       },
       "heartbeat payload is required"},
  });
}

// Messages about the session rather than one request; none of their rules asks for a request id.
// Rows that expect success, such as an admission without ids or a heartbeat with a negative time,
// fix the gaps in the checks as intended behaviour.
TEST(MessageValidate, SessionMessages) {
  // In the row for protocol 3 the envelope's version stays valid and only the number inside the
  // welcome payload changes, so the error comes from validateWelcome and not from the envelope
  // check. Heartbeats of 0, 300 and 301 seconds probe both ends of the range 1 to 300.
  check({
      {"hello without payload", msgtype::kHello, [](Message& m) { m.Hello.reset(); },
       "hello payload is required"},
      {"hello rules apply", msgtype::kHello, [](Message& m) { m.Hello->NodeID.clear(); },
       "node_id is required"},
      {"welcome without payload", msgtype::kWelcome, [](Message& m) { m.Welcome.reset(); },
       "welcome payload is required"},
      {"welcome protocol 3", msgtype::kWelcome, [](Message& m) { m.Welcome->ProtocolVersion = 3; },
       "welcome contains invalid protocol or heartbeat settings"},
      {"welcome heartbeat 0", msgtype::kWelcome, [](Message& m) { m.Welcome->HeartbeatSeconds = 0; },
       "welcome contains invalid protocol or heartbeat settings"},
      {"welcome heartbeat 301", msgtype::kWelcome, [](Message& m) { m.Welcome->HeartbeatSeconds = 301; },
       "welcome contains invalid protocol or heartbeat settings"},
      {"welcome heartbeat 300", msgtype::kWelcome, [](Message& m) { m.Welcome->HeartbeatSeconds = 300; }, ""},
      {"welcome with 16 offers", msgtype::kWelcome,
       [](Message& m) {
         // The ids run from "m0" to "m15", so the duplicate rule can't interfere. The loop
         // appends, so any offers already in the fixture count toward the limit too.
         for (int i = 0; i < 16; ++i)
           m.Welcome->Offers.push_back(testdata::validOffer("m" + std::to_string(i)));
       },
       ""},
      {"welcome with 17 offers", msgtype::kWelcome,
       [](Message& m) {
         // One more than the row above, again with distinct ids. The count is tested before the
         // offers are, which is why the settings error is expected rather than one about an offer.
         for (int i = 0; i < 17; ++i)
           m.Welcome->Offers.push_back(testdata::validOffer("m" + std::to_string(i)));
       },
       "welcome contains invalid protocol or heartbeat settings"},
      {"welcome identity", msgtype::kWelcome,
       [](Message& m) { m.Welcome->ExecutionVariant = "connected_endpoint"; },
       "welcome: unsupported execution identity \"shielded\"/\"connected_endpoint\""},
      {"welcome offer without id", msgtype::kWelcome,
       [](Message& m) { m.Welcome->Offers = {testdata::validOffer("")}; },
       "welcome contains an invalid offer"},
      {"welcome offer id of 161 bytes", msgtype::kWelcome,
       [](Message& m) { m.Welcome->Offers = {testdata::validOffer(std::string(161, 'm'))}; },
       "welcome contains an invalid offer"},
      {"welcome offer name of 257 bytes", msgtype::kWelcome,
       [](Message& m) {
         // The list is replaced first so that index 0 exists and the offer is valid apart from the
         // name changed next.
         m.Welcome->Offers = {testdata::validOffer()};
         // The id stays valid, so only the length of the display name can cause the error. An
         // empty name would pass, as there is no lower bound for it.
         m.Welcome->Offers[0].DisplayName = std::string(257, 'n');
       },
       "welcome contains an invalid offer"},
      {"welcome offer fields beyond id and name unchecked", msgtype::kWelcome,
       [](Message& m) {
         // Starts from a valid offer and spoils two fields that validateWelcome never reads, so
         // the message has to pass.
         Offer o = testdata::validOffer();
         o.MaxConcurrency = 0;
         // The same word is rejected as the kind of a run_request in the next test; in a welcome
         // it is let through.
         o.Kind = "poetry";
         m.Welcome->Offers = {o};
       },
       ""},
      {"welcome duplicate offers", msgtype::kWelcome,
       [](Message& m) {
         // Both offers are valid on their own. The first id enters the set and the second insert
         // is refused, which gives the duplicate error.
         m.Welcome->Offers = {testdata::validOffer("a"), testdata::validOffer("a")};
       },
       "welcome contains duplicate offers"},
      {"admission without payload", msgtype::kAdmissionReady, [](Message& m) { m.Admission.reset(); },
       "admission_ready contains invalid verification metadata"},
      {"admission time 0", msgtype::kAdmissionReady, [](Message& m) { m.Admission->VerifiedAtUnixMS = 0; },
       "admission_ready contains invalid verification metadata"},
      {"admission 17 ids", msgtype::kAdmissionReady,
       [](Message& m) {
         // Cleared first so that the list ends up with exactly 17 ids, whatever the fixture held.
         m.Admission->VerifiedModelIDs.clear();
         // The ids "m0" to "m16" are distinct and well formed, leaving the count as the only
         // fault. It is tested together with the timestamp, hence the shared metadata error.
         for (int i = 0; i < 17; ++i) m.Admission->VerifiedModelIDs.push_back("m" + std::to_string(i));
       },
       "admission_ready contains invalid verification metadata"},
      {"admission no ids", msgtype::kAdmissionReady,
       [](Message& m) { m.Admission->VerifiedModelIDs.clear(); }, ""},
      {"admission empty id", msgtype::kAdmissionReady,
       [](Message& m) { m.Admission->VerifiedModelIDs = {""}; },
       "admission_ready contains an invalid model id"},
      {"admission duplicate id", msgtype::kAdmissionReady,
       [](Message& m) {
         // Two ids are well below the limit of 16 and neither is empty, so the check gets as far
         // as the second insert, which fails.
         m.Admission->VerifiedModelIDs = {"a", "a"};
       },
       "admission_ready contains a duplicate model id"},
      {"heartbeat negative", msgtype::kHeartbeat, [](Message& m) { m.Heartbeat->ActiveRequests = -1; },
       "heartbeat active_requests must not be negative"},
      {"heartbeat time unchecked", msgtype::kHeartbeat, [](Message& m) { m.Heartbeat->UnixMS = -5; }, ""},
      {"heartbeat_ack time 0", msgtype::kHeartbeatAck, [](Message& m) { m.HeartbeatAck->UnixMS = 0; },
       "heartbeat_ack requires a positive heartbeat timestamp"},
      {"heartbeat_ack without payload", msgtype::kHeartbeatAck, [](Message& m) { m.HeartbeatAck.reset(); },
       "heartbeat_ack requires a positive heartbeat timestamp"},
      {"set_drain with empty payload", msgtype::kSetDrain, nullptr, ""},
      {"set_drain without payload", msgtype::kSetDrain, [](Message& m) { m.Drain.reset(); },
       "set_drain payload is required"},
      {"update without version", msgtype::kUpdateRequired,
       [](Message& m) { m.Update->MinimumRunnerVersion.clear(); },
       "update_required requires minimum_runner_version"},
      {"update without payload", msgtype::kUpdateRequired, [](Message& m) { m.Update.reset(); },
       "update_required requires minimum_runner_version"},
      {"update version of 129 bytes", msgtype::kUpdateRequired,
       [](Message& m) { m.Update->MinimumRunnerVersion = std::string(129, '1'); },
       "update_required exceeds protocol limit"},
      {"update message of 2049 bytes", msgtype::kUpdateRequired,
       [](Message& m) { m.Update->Message = std::string(2049, 'x'); },
       "update_required exceeds protocol limit"},
  });
}

// Covers run_request and cancel_request. The rows follow the order of the checks in
// validateRunRequest, and each breaks one rule while the rest stay satisfied, since an earlier
// fault would hide a later one.
TEST(MessageValidate, RunRequest) {
  // The explicit return type matters: without it the lambda would return a copy and the rows would
  // change that instead of the message. It dereferences two optionals untested, so it may only be
  // used while the fixture sets both.
  auto payload = [](Message& m) -> EncryptedPayload& { return *m.Request->EncryptedPayload; };
  // Rows that use pop_back depend on the fixture's exact sizes: a key of 65 bytes becomes 64, a
  // nonce of 12 becomes 11 and a ciphertext of 16 becomes 15. The largest ciphertext accepted is
  // 32 * 1024 * 1024 + 16 = 33554448 bytes. Lambdas capture payload by reference, which works
  // because check finishes before this function returns.
  check({
      {"without request id", msgtype::kRunRequest, [](Message& m) { m.RequestID.clear(); },
       "run_request requires request_id and payload"},
      {"without payload", msgtype::kRunRequest, [](Message& m) { m.Request.reset(); },
       "run_request requires request_id and payload"},
      {"without model", msgtype::kRunRequest, [](Message& m) { m.Request->ModelID.clear(); },
       "run_request requires model_id"},
      {"unknown kind", msgtype::kRunRequest, [](Message& m) { m.Request->Kind = "poetry"; },
       "run_request contains an invalid kind"},
      {"probe without kind", msgtype::kRunRequest, [](Message& m) { m.Request->AdmissionProbe = true; },
       "admission probe requires a capability kind"},
      {"probe with kind", msgtype::kRunRequest,
       [](Message& m) {
         // The counterpart of the row above: the same flag passes once a valid kind goes with it.
         m.Request->AdmissionProbe = true;
         m.Request->Kind = "chat";
       },
       ""},
      {"identity mixed", msgtype::kRunRequest, [](Message& m) { m.Request->SecurityLevel = "unshielded"; },
       "run_request: unsupported execution identity \"unshielded\"/\"native_managed\""},
      {"identity compared exactly", msgtype::kRunRequest,
       [](Message& m) { m.Request->SecurityLevel = "Shielded"; },
       "run_request: unsupported execution identity \"Shielded\"/\"native_managed\""},
      {"connected identity", msgtype::kRunRequest,
       [](Message& m) {
         // Both fields change together because the identity is judged as a pair. Changing only the
         // level, as in the mixed row, leaves "unshielded" with "native_managed", which is
         // rejected.
         m.Request->SecurityLevel = "unshielded";
         m.Request->ExecutionVariant = "connected_endpoint";
       },
       ""},
      {"deadline in the past is not checked here", msgtype::kRunRequest,
       [](Message& m) { m.Request->DeadlineUnixMS = 1; }, ""},
      {"no encrypted payload", msgtype::kRunRequest, [](Message& m) { m.Request->EncryptedPayload.reset(); },
       "run_request contains an invalid encrypted payload"},
      {"scheme", msgtype::kRunRequest, [&](Message& m) { payload(m).Scheme = "ecdh-p256"; },
       "run_request contains an invalid encrypted payload"},
      {"key of 64 bytes", msgtype::kRunRequest, [&](Message& m) { payload(m).EphemeralPublicKey.pop_back(); },
       "run_request contains an invalid encrypted payload"},
      {"nonce of 11 bytes", msgtype::kRunRequest, [&](Message& m) { payload(m).Nonce.pop_back(); },
       "run_request contains an invalid encrypted payload"},
      {"ciphertext of 15 bytes", msgtype::kRunRequest, [&](Message& m) { payload(m).Ciphertext.pop_back(); },
       "run_request contains an invalid encrypted payload"},
      {"ciphertext of 32 MiB plus tag", msgtype::kRunRequest,
       [&](Message& m) { payload(m).Ciphertext.assign(33'554'448, 'c'); }, ""},
      {"ciphertext one byte more", msgtype::kRunRequest,
       [&](Message& m) { payload(m).Ciphertext.assign(33'554'449, 'c'); },
       "run_request contains an invalid encrypted payload"},
      {"no additional data", msgtype::kRunRequest, [&](Message& m) { payload(m).AdditionalData.clear(); },
       "run_request contains an invalid encrypted payload"},
      {"additional data of 1024 bytes", msgtype::kRunRequest,
       [&](Message& m) { payload(m).AdditionalData.assign(1024, 'a'); }, ""},
      {"additional data of 1025 bytes", msgtype::kRunRequest,
       [&](Message& m) { payload(m).AdditionalData.assign(1025, 'a'); },
       "run_request contains an invalid encrypted payload"},
      {"cancel without request id", msgtype::kCancelRequest, [](Message& m) { m.RequestID.clear(); },
       "cancel_request requires request_id and payload"},
      {"cancel without payload", msgtype::kCancelRequest, [](Message& m) { m.Cancel.reset(); },
       "cancel_request requires request_id and payload"},
  });
}

// Covers the answers to a request, from start through chunks to end or failure. Validate keeps no
// state between messages, so nothing here tests their sequence; a chunk with the largest possible
// sequence number is expected to pass.
TEST(MessageValidate, ResponseMessages) {
  // Returns a reference into the message for the same reason as payload in the RunRequest test.
  // The row without encrypted data resets the optional itself instead, as this helper needs it to
  // be set.
  auto data = [](Message& m) -> EncryptedResponseChunk& { return *m.Chunk->EncryptedData; };
  // Status codes 99, 100, 599 and 600 lie on both sides of the accepted range. The largest chunk
  // ciphertext is 65536 + 16 = 65552 bytes, so 65553 must fail. A failure with an empty code
  // passes because only its length is limited.
  check({
      {"start without payload", msgtype::kResponseStart, [](Message& m) { m.Start.reset(); },
       "response_start requires request_id and payload"},
      {"start status 100", msgtype::kResponseStart, [](Message& m) { m.Start->StatusCode = 100; }, ""},
      {"start status 599", msgtype::kResponseStart, [](Message& m) { m.Start->StatusCode = 599; }, ""},
      {"start status 99", msgtype::kResponseStart, [](Message& m) { m.Start->StatusCode = 99; },
       "response_start contains invalid status code"},
      {"start status 600", msgtype::kResponseStart, [](Message& m) { m.Start->StatusCode = 600; },
       "response_start contains invalid status code"},
      {"chunk without request id", msgtype::kResponseChunk, [](Message& m) { m.RequestID.clear(); },
       "response_chunk requires request_id and payload"},
      {"chunk without encrypted data", msgtype::kResponseChunk,
       [](Message& m) { m.Chunk->EncryptedData.reset(); }, "response_chunk requires request_id and payload"},
      {"chunk scheme", msgtype::kResponseChunk, [&](Message& m) { data(m).Scheme.clear(); },
       "response_chunk contains invalid encrypted data"},
      {"chunk nonce of 13 bytes", msgtype::kResponseChunk, [&](Message& m) { data(m).Nonce += "x"; },
       "response_chunk contains invalid encrypted data"},
      {"chunk ciphertext of 15 bytes", msgtype::kResponseChunk,
       [&](Message& m) { data(m).Ciphertext.pop_back(); }, "response_chunk contains invalid encrypted data"},
      {"chunk ciphertext of 64 KiB plus tag", msgtype::kResponseChunk,
       [&](Message& m) { data(m).Ciphertext.assign(65'552, 'c'); }, ""},
      {"chunk ciphertext one byte more", msgtype::kResponseChunk,
       [&](Message& m) { data(m).Ciphertext.assign(65'553, 'c'); },
       "response_chunk contains invalid encrypted data"},
      {"chunk no additional data", msgtype::kResponseChunk,
       [&](Message& m) { data(m).AdditionalData.clear(); }, "response_chunk contains invalid encrypted data"},
      {"chunk additional data of 1024 bytes", msgtype::kResponseChunk,
       [&](Message& m) { data(m).AdditionalData.assign(1024, 'a'); }, ""},
      {"chunk additional data of 1025 bytes", msgtype::kResponseChunk,
       [&](Message& m) { data(m).AdditionalData.assign(1025, 'a'); },
       "response_chunk contains invalid encrypted data"},
      {"chunk sequence unchecked", msgtype::kResponseChunk,
       [&](Message& m) { data(m).Sequence = UINT64_MAX; }, ""},
      {"end without request id", msgtype::kResponseEnd, [](Message& m) { m.RequestID.clear(); },
       "response_end requires request_id and payload"},
      {"end without payload", msgtype::kResponseEnd, [](Message& m) { m.End.reset(); },
       "response_end requires request_id and payload"},
      {"failure without payload", msgtype::kRequestFailed, [](Message& m) { m.Failure.reset(); },
       "request_failed requires request_id and payload"},
      {"failure with empty code", msgtype::kRequestFailed, [](Message& m) { m.Failure->Code.clear(); }, ""},
      {"failure code of 129 bytes", msgtype::kRequestFailed,
       [](Message& m) { m.Failure->Code = std::string(129, 'c'); }, "request_failed exceeds protocol limit"},
      {"failure message of 2048 bytes", msgtype::kRequestFailed,
       [](Message& m) { m.Failure->Message = std::string(2048, 'm'); }, ""},
      {"failure message of 2049 bytes", msgtype::kRequestFailed,
       [](Message& m) { m.Failure->Message = std::string(2049, 'm'); },
       "request_failed exceeds protocol limit"},
  });
}

}  // namespace
}  // namespace tovrel::protocol
