/*
 * Tests Hello::Validate by damaging one valid hello at a time. Each row names a change and the
 * error it must cause; check() builds a new valid hello, applies the change and compares the
 * status. Since the rest of the hello stays valid, the expected text shows which rule fired. One
 * test covers the session fields and the other the offers, with many rows placed on or just past a
 * limit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/internal/protocol/records.h"
#include "agent/internal/protocol/test_messages.h"

namespace tovrel::protocol {
namespace {

// One change to an otherwise valid hello, with the exact error text it must produce.
struct Case {
  std::string name;
  std::function<void(Hello&)> change;
  std::string error;  // empty: valid
};

// Runs each row on its own hello. SCOPED_TRACE adds the row's name to a failure message, which
// would otherwise point only at the shared line below.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that one row's change cannot leak into the next.
    Hello h = testdata::validHello();
    c.change(h);
    testdata::expectStatus(h.Validate(), c.error);
  }
}

// Returns a reference into h, so assignments in the rows change the hello under test. It needs at
// least one offer to be present.
Offer& offer(Hello& h) { return h.Offers[0]; }

// Covers the fields outside the offers. Numeric and length limits are tested from both sides where
// the edge matters: a device name of 80 letters passes and 81 fails, a max_concurrency of 64
// passes while 0 and 65 fail. The identity row also shows that the inner error gets the prefix
// "hello: ".
TEST(HelloValidate, NodeAndSession) {
  check({
      {"no node id", [](Hello& h) { h.NodeID.clear(); }, "node_id is required"},
      {"node id of 129 bytes", [](Hello& h) { h.NodeID = std::string(129, 'n'); },
       "node_id or runner_version is too long"},
      {"runner version of 129 bytes", [](Hello& h) { h.RunnerVersion = std::string(129, '1'); },
       "node_id or runner_version is too long"},
      {"empty runner version", [](Hello& h) { h.RunnerVersion.clear(); }, ""},
      {"device name of 80 letters", [](Hello& h) { h.DeviceName = std::string(80, 'd'); }, ""},
      {"device name of 81 letters", [](Hello& h) { h.DeviceName = std::string(81, 'd'); },
       "device_name is invalid"},
      {"device name with a tab", [](Hello& h) { h.DeviceName = "my\tpc"; }, "device_name is invalid"},
      {"device name ending in a space", [](Hello& h) { h.DeviceName = "my pc "; }, "device_name is invalid"},
      {"device name ending in a no-break space", [](Hello& h) { h.DeviceName = "my pc\u00a0"; },
       "device_name is invalid"},
      {"device name with a C1 control", [](Hello& h) { h.DeviceName = "my\u0085pc"; },
       "device_name is invalid"},
      {"device name with DEL", [](Hello& h) { h.DeviceName = "my\x7fpc"; }, "device_name is invalid"},
      {"device name in another script", [](Hello& h) { h.DeviceName = "Рабочий ПК"; }, ""},
      {"protocol 1", [](Hello& h) { h.ProtocolVersion = 1; }, "unsupported hello protocol version 1"},
      {"identity", [](Hello& h) { h.ExecutionVariant = "native"; },
       "hello: unsupported execution identity \"shielded\"/\"native\""},
      {"no offers", [](Hello& h) { h.Offers.clear(); }, "at least one offer is required"},
      {"17 offers",
       [](Hello& h) {
         // The valid offer is removed first, so the loop leaves exactly 17.
         h.Offers.clear();
         // The ids m0 to m16 are all different, so the duplicate rule could not reject this list;
         // only the count is wrong.
         for (int i = 0; i < 17; ++i) h.Offers.push_back(testdata::validOffer("m" + std::to_string(i)));
       },
       "too many offers in hello"},
      {"no max concurrency", [](Hello& h) { h.MaxConcurrency = 0; },
       "hello max_concurrency must be between 1 and 64"},
      {"max concurrency 65", [](Hello& h) { h.MaxConcurrency = 65; },
       "hello max_concurrency must be between 1 and 64"},
      {"max concurrency 64", [](Hello& h) { h.MaxConcurrency = 64; }, ""},
      {"no payload encryption", [](Hello& h) { h.PayloadEncryption.reset(); },
       "hello requires a raw P-256 payload encryption key"},
      {"payload scheme in upper case",
       [](Hello& h) { h.PayloadEncryption->Scheme = "ECDH-P256-HKDF-SHA256-AES-256-GCM"; },
       "hello requires a raw P-256 payload encryption key"},
      {"compressed key", [](Hello& h) { h.PayloadEncryption->PublicKey = "\x02" + std::string(32, 'x'); },
       "hello requires a raw P-256 payload encryption key"},
      {"plain responses", [](Hello& h) { h.ResponseEncryption = "none"; },
       "hello requires encrypted responses"},
  });
}

TEST(HelloValidate, Offers) {
  check({
      {"second offer without id", [](Hello& h) { h.Offers.push_back(testdata::validOffer("")); },
       "offer 1 has empty model_id"},
      {"model id of 161 bytes", [](Hello& h) { offer(h).ModelID = std::string(161, 'm'); },
       "offer \"" + std::string(161, 'm') + "\" exceeds protocol limits"},
      {"alias of 81 bytes", [](Hello& h) { offer(h).RequestedAlias = "my/" + std::string(78, 'a'); },
       "offer \"ofr_model\" exceeds protocol limits"},
      {"display name of 257 bytes", [](Hello& h) { offer(h).DisplayName = std::string(257, 'n'); },
       "offer \"ofr_model\" exceeds protocol limits"},
      {"17 capabilities", [](Hello& h) { offer(h).Capabilities.assign(17, "chat"); },
       "offer \"ofr_model\" exceeds protocol limits"},
      {"alias", [](Hello& h) { offer(h).RequestedAlias = "my/coder_2"; }, ""},
      {"alias with upper case", [](Hello& h) { offer(h).RequestedAlias = "my/Coder"; },
       "offer \"ofr_model\" contains an invalid requested_alias"},
      {"quantization of 65 bytes", [](Hello& h) { offer(h).Quantization = std::string(65, 'q'); },
       "offer \"ofr_model\" contains invalid artifact metadata"},
      {"artifact size -1", [](Hello& h) { offer(h).ArtifactSizeBytes = -1; },
       "offer \"ofr_model\" contains invalid artifact metadata"},
      {"artifact size 2^50", [](Hello& h) { offer(h).ArtifactSizeBytes = int64_t{1} << 50; }, ""},
      {"artifact size 2^50+1", [](Hello& h) { offer(h).ArtifactSizeBytes = (int64_t{1} << 50) + 1; },
       "offer \"ofr_model\" contains invalid artifact metadata"},
      {"context size -1", [](Hello& h) { offer(h).ContextSize = -1; },
       "offer \"ofr_model\" has invalid context_size"},
      {"context size 1,000,000", [](Hello& h) { offer(h).ContextSize = 1'000'000; }, ""},
      {"context size 1,000,001", [](Hello& h) { offer(h).ContextSize = 1'000'001; },
       "offer \"ofr_model\" has invalid context_size"},
      {"source on the model host",
       [](Hello& h) { offer(h).SourceURL = "HTTPS://HuggingFace.co:443/org/model"; }, ""},
      {"source on the raw-file host",
       [](Hello& h) { offer(h).SourceURL = "https://raw.githubusercontent.com/org/repo/main/model.gguf"; },
       ""},
      {"source over http", [](Hello& h) { offer(h).SourceURL = "http://huggingface.co/org/model"; },
       "offer \"ofr_model\" contains an invalid source_url"},
      {"source on another host", [](Hello& h) { offer(h).SourceURL = "https://huggingface.co.example/x"; },
       "offer \"ofr_model\" contains an invalid source_url"},
      {"source without host", [](Hello& h) { offer(h).SourceURL = "https:///org/model"; },
       "offer \"ofr_model\" contains an invalid source_url"},
      {"source of 2049 bytes",
       [](Hello& h) { offer(h).SourceURL = "https://huggingface.co/" + std::string(2049 - 23, 'a'); },
       "offer \"ofr_model\" contains an invalid source_url"},
      {"source of 2048 bytes",
       [](Hello& h) { offer(h).SourceURL = "https://huggingface.co/" + std::string(2048 - 23, 'a'); }, ""},
      {"offer max concurrency 0", [](Hello& h) { offer(h).MaxConcurrency = 0; },
       "offer \"ofr_model\" has invalid max_concurrency"},
      {"offer max concurrency 65", [](Hello& h) { offer(h).MaxConcurrency = 65; },
       "offer \"ofr_model\" has invalid max_concurrency"},
      {"kind", [](Hello& h) { offer(h).Kind = "speech_to_text"; }, ""},
      {"unknown kind", [](Hello& h) { offer(h).Kind = "poetry"; },
       "offer \"ofr_model\" has invalid kind \"poetry\""},
      {"capabilities",
       [](Hello& h) {
         // Four different known words, the accepted counterpart of the two failing lists below.
         offer(h).Capabilities = {"chat", "streaming", "tools", "json_schema"};
       },
       ""},
      {"unknown capability",
       [](Hello& h) {
         // "chat" comes first and passes, so the error must name the second entry.
         offer(h).Capabilities = {"chat", "vision"};
       },
       "offer \"ofr_model\" has invalid capability \"vision\""},
      {"repeated capability",
       [](Hello& h) {
         // The two equal words are not neighbours, which proves that each word is compared with
         // all the earlier ones and not just the previous one.
         offer(h).Capabilities = {"tools", "chat", "tools"};
       },
       "offer \"ofr_model\" has duplicate capability \"tools\""},
      {"duplicate offers", [](Hello& h) { h.Offers.push_back(testdata::validOffer()); },
       "duplicate offer \"ofr_model\""},
  });
}

}  // namespace
}  // namespace tovrel::protocol
