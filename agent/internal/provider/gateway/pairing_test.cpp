#include "agent/internal/provider/gateway/pairing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/internal/base/json.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/host/fixture_tree_test.h"
#include "agent/internal/testing/fake_pairing_server.h"
#include "agent/internal/testing/servers/local_ca.h"

namespace tovrel::provider {
namespace {

using testing::FakePairingReply;
using testing::FakePairingServer;
using testing::PairingStep;
using namespace std::chrono_literals;

constexpr const char* kDefaultOrigin = "https://tovrel.test";
constexpr const char* kCodeError = "pairing code must contain 12 letters or digits";
constexpr const char* kPayloadError = "invalid provider pairing payload";
constexpr const char* kOriginError = "pairing gateway must be an HTTP(S) origin";
constexpr const char* kHTTPSError = "remote pairing gateway must use HTTPS";

std::string base64url(std::string_view bytes) {
  std::string s = base::base64Encode(bytes);
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return base::trimRight(s, "=");
}

std::string payload(std::string_view json) { return std::string(kPairingPayloadPrefix) + base64url(json); }

TEST(PairingInput, Forms) {
  struct Case {
    std::string input;
    std::string defaultOrigin;
    std::string origin;  // expected on success
    std::string code;
    std::string error;  // expected failure
  } cases[] = {
      {"abcd-2345-efgh", kDefaultOrigin, kDefaultOrigin, "ABCD2345EFGH", ""},
      {"  ABCD 2345 efgh\n", kDefaultOrigin, kDefaultOrigin, "ABCD2345EFGH", ""},
      {"a-b-c-d-2345EFGH", kDefaultOrigin, kDefaultOrigin, "ABCD2345EFGH", ""},
      {"abcd-2345-efg", kDefaultOrigin, "", "", kCodeError},
      {"abcd-2345-efghj", kDefaultOrigin, "", "", kCodeError},
      {"ABCD2345EFGI", kDefaultOrigin, "", "", kCodeError},
      {"ABCD2345EFGO", kDefaultOrigin, "", "", kCodeError},
      {"ABCD2345EFG0", kDefaultOrigin, "", "", kCodeError},
      {"ABCD2345EFG1", kDefaultOrigin, "", "", kCodeError},
      {"ABCD2345\tEFGH", kDefaultOrigin, "", "", kCodeError},
      {"ABCD_2345EFGH", kDefaultOrigin, "", "", kCodeError},
      {"", kDefaultOrigin, "", "", kCodeError},
      // A bare code goes to the default origin, which must itself be valid.
      {"abcd-2345-efgh", "http://tovrel.test", "", "", kHTTPSError},
      {"abcd-2345-efgh", "", "", "", kOriginError},
      // Payloads name their own origin; unknown keys are ignored.
      {payload(R"({"gateway":"http://127.0.0.1:8787/","pairing_token":"abcd-2345-efgh","v":2})"),
       kDefaultOrigin, "http://127.0.0.1:8787", "ABCD2345EFGH", ""},
      {"  " + payload(R"({"gateway":"https://pair.example.test","pairing_token":"WXYZ6789KLMN"})") + " ",
       kDefaultOrigin, "https://pair.example.test", "WXYZ6789KLMN", ""},
      // Bytes that base64url covers but standard base64 writes differently ("-" and "_").
      {payload(R"({"gateway":"https://a.test","pairing_token":"ABCD2345EFGH","x":"??>>"})"), kDefaultOrigin,
       "https://a.test", "ABCD2345EFGH", ""},
      {std::string(kPairingPayloadPrefix), kDefaultOrigin, "", "", kPayloadError},
      {std::string(kPairingPayloadPrefix) + std::string(4097, 'A'), kDefaultOrigin, "", "", kPayloadError},
      {std::string(kPairingPayloadPrefix) + base::base64Encode(R"({"gateway":"https://a.test"})"),
       kDefaultOrigin, "", "", kPayloadError},
      {payload("not json at all"), kDefaultOrigin, "", "", kPayloadError},
      {payload(R"({"gateway":"https://a.test","pairing_token":"ABCD2345EFGH"} {})"), kDefaultOrigin, "", "",
       kPayloadError},
      {payload(R"({"gateway":7,"pairing_token":"ABCD2345EFGH"})"), kDefaultOrigin, "", "", kPayloadError},
      {std::string(kPairingPayloadPrefix) + "e30*", kDefaultOrigin, "", "", kPayloadError},
      // The origin is checked before the code, and an empty one is no origin.
      {payload(R"({"gateway":"","pairing_token":"ABCD2345EFGH"})"), kDefaultOrigin, "", "", kOriginError},
      {payload(R"({"gateway":"http://example.test","pairing_token":"bad"})"), kDefaultOrigin, "", "",
       kHTTPSError},
      {payload(R"({"gateway":"https://a.test","pairing_token":"ABCD2345EFG"})"), kDefaultOrigin, "", "",
       kCodeError},
      // The prefix is case-sensitive: anything else is read as a bare code.
      {"Tovrel-Provider:v2:e30", kDefaultOrigin, "", "", kCodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + " | " + c.defaultOrigin);
    auto parsed = ParsePairingInput(c.input, c.defaultOrigin);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(parsed->Origin, c.origin);
      EXPECT_EQ(parsed->Code, c.code);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
}

TEST(PairingInput, Payload4096CharactersIsAccepted) {
  // Padding the JSON with spaces makes an encoding of exactly 4,096 characters (3,072 bytes).
  std::string json = R"({"gateway":"https://a.test","pairing_token":"ABCD2345EFGH"})";
  json.append(3072 - json.size(), ' ');
  const std::string input = payload(json);
  ASSERT_EQ(input.size() - kPairingPayloadPrefix.size(), 4096u);
  auto parsed = ParsePairingInput(input, kDefaultOrigin);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Origin, "https://a.test");
}

TEST(PairingGateway, Normalization) {
  struct Case {
    std::string text;
    std::string want;   // normal form on success
    std::string error;  // expected failure
  } cases[] = {
      {"https://pair.tovrel.test", "https://pair.tovrel.test", ""},
      {" https://pair.tovrel.test/ ", "https://pair.tovrel.test", ""},
      {"HTTPS://pair.tovrel.test:8443/", "https://pair.tovrel.test:8443", ""},
      {"http://127.0.0.1:8787/", "http://127.0.0.1:8787", ""},
      {"http://127.44.0.9", "http://127.44.0.9", ""},
      {"http://[::1]:9000/", "http://[::1]:9000", ""},
      {"http://[::ffff:127.0.0.1]:9000", "http://[::ffff:127.0.0.1]:9000", ""},
      {"http://localhost:3000", "http://localhost:3000", ""},
      {"http://LOCALHOST:3000", "", kHTTPSError},
      {"http://localhost.tovrel.test", "", kHTTPSError},
      {"http://pair.tovrel.test", "", kHTTPSError},
      {"http://10.0.0.1", "", kHTTPSError},
      {"http://[::2]", "", kHTTPSError},
      {"ws://127.0.0.1", "", kHTTPSError},
      {"ftp://pair.tovrel.test", "", kHTTPSError},
      {"https://pair.tovrel.test/api", "", kOriginError},
      {"https://pair.tovrel.test//", "", kOriginError},
      {"https://user@pair.tovrel.test", "", kOriginError},
      {"https://user:pw@pair.tovrel.test", "", kOriginError},
      {"https://pair.tovrel.test?next=1", "", kOriginError},
      {"https://pair.tovrel.test/?", "", kOriginError},
      {"https://pair.tovrel.test#top", "", kOriginError},
      {"pair.tovrel.test", "", kOriginError},
      {"https://", "", kOriginError},
      {"https:pair.tovrel.test", "", kOriginError},
      {"http://127.0.0.1:port", "", kOriginError},
      {"", "", kOriginError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = normalizePairingGateway(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(PairingDevice, InstanceIDAndDefaultFacts) {
  auto first = NewDeviceInstanceID();
  auto second = NewDeviceInstanceID();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  ASSERT_EQ(first->size(), 40u);
  EXPECT_TRUE(base::hasPrefix(*first, "desktop_"));
  EXPECT_EQ(first->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 8),
            std::string::npos);

  PairingDeviceInfo info = DefaultPairingDeviceInfo("desktop_x", "node_old", "  Studio PC \n", "0.11.14");
  EXPECT_EQ(info.DeviceInstanceID, "desktop_x");
  EXPECT_EQ(info.PreviousNodeID, "node_old");
  EXPECT_EQ(info.DeviceName, "Studio PC");
  EXPECT_EQ(info.Manufacturer, "Desktop");
  EXPECT_EQ(info.Model, "linux");
  EXPECT_EQ(info.Platform, "linux");
  EXPECT_EQ(info.OSVersion, "linux");
  EXPECT_EQ(info.Architecture, "amd64");
  EXPECT_EQ(info.AppVersionName, "0.11.14");
  EXPECT_EQ(info.AppVersionCode, 1);

  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(DefaultPairingDeviceInfo("d", "", " \t", "v").DeviceName, base::trimSpace(host));
}

PairingDeviceInfo device() {
  return DefaultPairingDeviceInfo("desktop_test_instance", "node_old", "Studio PC", "0.11.14");
}

std::unique_ptr<FakePairingServer> startFake(testing::FakePairingServerOptions options = {}) {
  auto fake = FakePairingServer::create(std::move(options));
  EXPECT_TRUE(fake) << fake.error().text();
  return fake ? std::move(*fake) : nullptr;
}

TEST(PairNode, ExchangesCodeForCredential) {
  auto fake = startFake();
  ASSERT_TRUE(fake);
  testtree::FixtureTree tree;

  auto credential = PairNode(base::Context::background(), fake->url(), "abcd-2345-efgh", nullptr, device());
  ASSERT_TRUE(credential) << credential.error().text();
  EXPECT_EQ(credential->Gateway, "wss://gateway.test/internal/provider/connect");
  EXPECT_EQ(credential->NodeID, "node_fake_1");
  EXPECT_EQ(credential->Token, "ntk_fake_secret_node_token");
  EXPECT_EQ(credential->NodeName, "Fake node");
  EXPECT_EQ(credential->DeviceInstanceID, "desktop_test_instance");

  auto requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Tovrel-Provider");
  }
  EXPECT_EQ(requests[0].path, "/api/provider/pair");
  EXPECT_EQ(requests[0].body, R"({"pairing_token":"ABCD2345EFGH"})");
  EXPECT_EQ(requests[1].path, "/api/provider/pair/complete");
  EXPECT_EQ(
      requests[1].body,
      R"({"app_version_code":1,"app_version_name":"0.11.14","architecture":"amd64",)"
      R"("device_instance_id":"desktop_test_instance","device_name":"Studio PC",)"
      R"("handshake_token":"hs_fake_handshake_token","manufacturer":"Desktop","model":"linux",)"
      R"("os_version":"linux","platform":"linux","platform_api_level":0,"previous_node_id":"node_old"})");

  // What the controller then stores.
  const std::string path = tree.path("state/credential.json");
  ASSERT_TRUE(SaveNodeCredential(path, *credential));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadNodeCredential(path).value(), *credential);
}

TEST(PairNode, PayloadNamesTheOriginAndEmptyFactsAreSent) {
  auto fake = startFake();
  ASSERT_TRUE(fake);
  const std::string input =
      payload(R"({"gateway":")" + fake->url() + R"(/","pairing_token":"abcd2345efgh"})");
  PairingDeviceInfo facts = device();
  facts.PreviousNodeID = "";
  facts.AppVersionName = "";
  auto credential =
      PairNode(base::Context::background(), "https://unused.tovrel.test", input, nullptr, facts);
  ASSERT_TRUE(credential) << credential.error().text();
  auto complete = fake->requests(PairingStep::kComplete);
  ASSERT_EQ(complete.size(), 1u);
  auto body = base::json::parse(complete[0].body).value();
  EXPECT_EQ(body.size(), 12u);
  EXPECT_EQ(body.at("previous_node_id"), "");
  EXPECT_EQ(body.at("app_version_name"), "");
}

TEST(PairNode, Failures) {
  struct Case {
    const char* name;
    std::optional<FakePairingReply> pair;
    std::optional<FakePairingReply> complete;
    std::string error;
    size_t completeRequests;
  } cases[] = {
      {"refusal with code and message",
       FakePairingReply::refusal(404, "pairing_code_invalid", "Code expired."), std::nullopt,
       "pairing rejected (pairing_code_invalid): Code expired.", 0},
      {"server error without JSON", FakePairingReply{500, "<html>oops</html>", {}}, std::nullopt,
       "pairing rejected (): Internal Server Error", 0},
      {"bare forbidden", FakePairingReply{403, "", {}}, std::nullopt, "pairing rejected (): Forbidden", 0},
      {"code without message", FakePairingReply::json(429, R"({"code":"slow_down"})"), std::nullopt,
       "pairing rejected (slow_down): Too Many Requests", 0},
      {"status without reason phrase", FakePairingReply{599, "", {}}, std::nullopt,
       "pairing rejected (): ", 0},
      {"handshake without token", FakePairingReply::json(200, R"({"status":"awaiting_device_info"})"),
       std::nullopt, "gateway returned an invalid pairing handshake", 0},
      {"handshake with another status",
       FakePairingReply::json(200, R"({"status":"paired","handshake_token":"h"})"), std::nullopt,
       "gateway returned an invalid pairing handshake", 0},
      {"handshake not JSON", FakePairingReply::json(200, "awaiting_device_info"), std::nullopt,
       "gateway returned invalid pairing data", 0},
      {"handshake of the wrong type", FakePairingReply::json(200, R"({"status":true})"), std::nullopt,
       "gateway returned invalid pairing data", 0},
      {"handshake longer than the reply limit",
       FakePairingReply::json(
           200, R"({"status":"awaiting_device_info","handshake_token":")" + std::string(70000, 'h') + "\"}"),
       std::nullopt, "gateway returned invalid pairing data", 0},
      {"refused second step", std::nullopt,
       FakePairingReply::refusal(409, "node_limit", "Too many computers."),
       "pairing rejected (node_limit): Too many computers.", 1},
      {"credential without token", std::nullopt,
       FakePairingReply::json(200, R"({"gateway":"wss://g.test/c","node_id":"n1"})"),
       "gateway returned an invalid node credential", 1},
      {"credential without node id", std::nullopt,
       FakePairingReply::json(200, R"({"gateway":"wss://g.test/c","node_token":"t"})"),
       "gateway returned an invalid node credential", 1},
      {"credential with a gateway that is no URI", std::nullopt,
       FakePairingReply::json(200, R"({"gateway":"gateway.test","node_id":"n1","node_token":"t"})"),
       "gateway returned an invalid node credential", 1},
      {"credential of the wrong type", std::nullopt,
       FakePairingReply::json(200, R"({"gateway":"wss://g.test/c","node_id":5,"node_token":"t"})"),
       "gateway returned invalid pairing data", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = startFake();
    ASSERT_TRUE(fake);
    if (c.pair) fake->script(PairingStep::kPair, *c.pair);
    if (c.complete) fake->script(PairingStep::kComplete, *c.complete);
    auto credential = PairNode(base::Context::background(), fake->url(), "ABCD-2345-EFGH", nullptr, device());
    ASSERT_FALSE(credential);
    EXPECT_EQ(credential.error().text(), c.error);
    EXPECT_EQ(fake->requests(PairingStep::kPair).size(), 1u);
    EXPECT_EQ(fake->requests(PairingStep::kComplete).size(), c.completeRequests);
  }
}

TEST(PairNode, RefusesBeforeSendingAnything) {
  auto fake = startFake();
  ASSERT_TRUE(fake);
  struct Case {
    std::string input;
    PairingDeviceInfo facts;
    std::string error;
  } cases[] = {
      {"ABCD2345EFG", device(), kCodeError},
      {"ABCD2345EFGH", DefaultPairingDeviceInfo(" ", "", "Studio PC", "v"),
       "device instance ID and name are required"},
      {"ABCD2345EFGH",
       [] {
         PairingDeviceInfo d = device();
         d.DeviceName = "  ";
         return d;
       }(),
       "device instance ID and name are required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto credential = PairNode(base::Context::background(), fake->url(), c.input, nullptr, c.facts);
    ASSERT_FALSE(credential);
    EXPECT_EQ(credential.error().text(), c.error);
  }
  EXPECT_EQ(fake->requests().size(), 0u);
}

TEST(PairNode, UnreachableGatewayAndSecretsKeptOutOfErrors) {
  std::string origin;
  {
    auto gone = startFake();
    ASSERT_TRUE(gone);
    origin = gone->url();
  }
  auto credential = PairNode(base::Context::background(), origin, "ABCD-2345-EFGH", nullptr, device());
  ASSERT_FALSE(credential);
  const std::string& text = credential.error().text();
  EXPECT_TRUE(base::hasPrefix(text, "contact pairing gateway: ")) << text;
  EXPECT_EQ(text.find("ABCD"), std::string::npos) << text;
}

TEST(PairNode, SlowGatewayEndsWithTheContext) {
  auto fake = startFake();
  ASSERT_TRUE(fake);
  fake->delay(PairingStep::kComplete, 60s);
  // The time limit is to run out while the second step waits for its reply. On a loaded machine
  // the first step alone may take longer than a short limit, so the limit doubles until the
  // second step is reached; each attempt pairs under a device identity of its own.
  auto secondStepsOf = [&](const std::string& instance) {
    const auto requests = fake->requests(PairingStep::kComplete);
    return std::count_if(requests.begin(), requests.end(), [&](const testing::HttpServerRequest& r) {
      return r.body.find("\"" + instance + "\"") != std::string::npos;
    });
  };
  bool reached = false;
  for (auto limit = 300ms; !reached && limit <= 20s; limit *= 2) {
    PairingDeviceInfo facts = device();
    facts.DeviceInstanceID = "desktop_test_instance_" + std::to_string(limit.count());
    SCOPED_TRACE(facts.DeviceInstanceID);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), limit);
    auto credential = PairNode(ctx, fake->url(), "ABCD-2345-EFGH", nullptr, facts);
    ASSERT_FALSE(credential);
    EXPECT_TRUE(credential.error().isDeadlineExceeded()) << credential.error().text();
    // The server may read the second request a moment after the agent gave up on it.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!(reached = secondStepsOf(facts.DeviceInstanceID) > 0) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_LE(secondStepsOf(facts.DeviceInstanceID), 1);
    if (reached) {
      EXPECT_TRUE(base::hasPrefix(credential.error().text(), "contact pairing gateway: "))
          << credential.error().text();
    }
  }
  EXPECT_TRUE(reached) << "no attempt reached the second step";
}

TEST(PairNode, RedirectOnlyWithinTheOriginRule) {
  auto fake = startFake();
  auto other = startFake();
  ASSERT_TRUE(fake && other);

  // http to a host name other than "localhost" is refused although it would reach the second
  // server; nothing is sent there.
  fake->script(PairingStep::kPair,
               FakePairingReply::redirect(
                   307, "http://LOCALHOST:" + std::to_string(other->http().port()) + "/api/provider/pair"));
  auto refused = PairNode(base::Context::background(), fake->url(), "ABCD-2345-EFGH", nullptr, device());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::hasPrefix(refused.error().text(), "contact pairing gateway: ")) << refused.error().text();
  EXPECT_TRUE(base::hasSuffix(refused.error().text(), kHTTPSError)) << refused.error().text();
  EXPECT_EQ(other->requests().size(), 0u);
  EXPECT_EQ(fake->requests(PairingStep::kComplete).size(), 0u);

  // A loopback http address passes the rule: the code is posted there again.
  fake->script(PairingStep::kPair, FakePairingReply::redirect(307, other->url() + "/api/provider/pair"));
  auto followed = PairNode(base::Context::background(), fake->url(), "ABCD-2345-EFGH", nullptr, device());
  ASSERT_TRUE(followed) << followed.error().text();
  ASSERT_EQ(other->requests().size(), 1u);
  EXPECT_EQ(other->requests()[0].body, R"({"pairing_token":"ABCD2345EFGH"})");
  EXPECT_EQ(fake->requests(PairingStep::kComplete).size(), 1u);
}

TEST(PairNode, VerifiesTheGatewayCertificate) {
  testtree::FixtureTree tree;
  auto ca = testing::LocalCA::create(tree.root());
  ASSERT_TRUE(ca) << ca.error().text();
  testing::FakePairingServerOptions options;
  options.tls = ca->issueLocalhost().value();
  auto fake = startFake(options);
  ASSERT_TRUE(fake);
  ASSERT_TRUE(base::hasPrefix(fake->url(), "https://"));

  auto untrusted = PairNode(base::Context::background(), fake->url(), "ABCD-2345-EFGH", nullptr, device());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(base::hasPrefix(untrusted.error().text(), "contact pairing gateway: "))
      << untrusted.error().text();

  base::HttpClientOptions clientOptions;
  clientOptions.caFile = ca->caFile();
  auto trusted = PairNode(base::Context::background(), fake->url(), "ABCD-2345-EFGH",
                          base::HttpClient::create(clientOptions), device());
  ASSERT_TRUE(trusted) << trusted.error().text();
  EXPECT_EQ(trusted->NodeID, "node_fake_1");
}

// A certificate that names its host only in the subject's common name is refused, also from a
// trusted authority, as current TLS clients refuse it.
TEST(PairNode, RefusesACertificateNamingItsHostOnlyInTheCommonName) {
  testtree::FixtureTree tree;
  auto ca = testing::LocalCA::create(tree.root());
  ASSERT_TRUE(ca) << ca.error().text();
  testing::FakePairingServerOptions options;
  options.tls = ca->issueCommonNameOnly("127.0.0.1", "common-name-only").value();
  auto fake = startFake(options);
  ASSERT_TRUE(fake);

  base::HttpClientOptions clientOptions;
  clientOptions.caFile = ca->caFile();
  auto refused = PairNode(base::Context::background(), fake->url(), "ABCD-2345-EFGH",
                          base::HttpClient::create(clientOptions), device());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::hasPrefix(refused.error().text(), "contact pairing gateway: ")) << refused.error().text();
  EXPECT_EQ(fake->requests().size(), 0u);
}

}  // namespace
}  // namespace tovrel::provider
