// The controller's support upload: its own checks before anything is sent (the report, the link,
// the saved address) and the origin it derives from the saved gateway address.
#include <gtest/gtest.h>

#include "agent/internal/base/files.h"
#include "agent/internal/provider/control/controller.h"
#include "agent/internal/provider/control/controller_test_support.h"
#include "agent/internal/testing/fake_support_service.h"
#include "agent/internal/testing/servers/local_ca.h"

namespace tovrel::provider {
namespace {

using testsupport::FakeCredentialStore;
using testsupport::hermeticControllerOptions;
using testtree::FixtureTree;

// A valid submission id: 32 lower-case characters. The refused ids below each break one part of
// that, with 31 or 33 characters or one capital letter.
const std::string kSubmission(32, 'c');

// Each test saves the credential first and then builds the controller, which loads it at
// construction. The upload is then judged by what the fake service received.
class ControllerDiagnosticsTest : public ::testing::Test {
 protected:
  // A controller whose credential (none when gateway is empty) was saved before it started.
  std::shared_ptr<AgentController> make(const std::string& gateway,
                                        std::shared_ptr<base::HttpClient> client = {}) {
    // With an empty gateway no credential file is written, so the controller starts unlinked.
    if (!gateway.empty()) {
      EXPECT_TRUE(SaveNodeCredential(tree_.path("state/credential.json"),
                                     {gateway, "node_7", "tvr_node_tok-en", "", ""}));
    }
    auto options =
        hermeticControllerOptions(tree_, base::Logger::discard(), std::make_shared<FakeCredentialStore>());
    options.Runtime.RunnerVersion = "0.11.14";
    options.HTTPClient = std::move(client);
    auto c = NewAgentController(base::Context::background(), options);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  FixtureTree tree_;
};

TEST_F(ControllerDiagnosticsTest, RefusesBeforeSendingAnything) {
  auto service = testing::FakeSupportService::create().value();
  // The port is what follows the last colon of the service's URL. Plain ws is accepted for
  // loopback, so the cases using this address would reach the running service if their own check
  // let them through.
  const std::string loopbackGateway =
      "ws://127.0.0.1:" + service->url().substr(service->url().rfind(':') + 1) + "/internal/provider/connect";
  const std::string invalid = "The diagnostic report is invalid or too large. Collect it again.";
  // Each case has one fault and is otherwise valid, so the message tells which check refused it.
  // The text cases cover an empty report, one of white space alone, and one a single byte over the
  // limit.
  const struct {
    const char* name;
    std::string gateway;
    std::string submission;
    std::string text;
    std::string want;
  } cases[] = {
      {"upper-case id", loopbackGateway, std::string(31, 'a') + "A", "report", invalid},
      {"31 characters", loopbackGateway, std::string(31, 'a'), "report", invalid},
      {"33 characters", loopbackGateway, std::string(33, 'a'), "report", invalid},
      {"empty text", loopbackGateway, kSubmission, "", invalid},
      {"white space only", loopbackGateway, kSubmission, " \n\t", invalid},
      {"262,145 bytes", loopbackGateway, kSubmission, std::string(262145, 'r'), invalid},
      {"not linked", "", kSubmission, "report",
       "Link this computer to your Tovrel account before sending a report."},
      {"ws on a host that is not loopback", "ws://gateway.example/internal/provider/connect", kSubmission,
       "report", "The saved Tovrel address is invalid. Link this computer again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::removeAll(tree_.path("state"));
    // The state folder was emptied just before; otherwise the credential of an earlier case would
    // still be there and the unlinked case would count as linked.
    auto controller = make(c.gateway);
    ASSERT_TRUE(controller);
    auto receipt = controller->SendDiagnostics(base::Context::background(), c.submission, c.text);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().text(), c.want);
    controller->Close();
  }
  // Checked once after the loop, as one service stays up for the whole test and collects whatever
  // a case might have sent.
  EXPECT_TRUE(service->requests().empty());

  // The largest text is accepted and sent.
  (void)base::removeAll(tree_.path("state"));
  // Together with the refused 262,145 bytes, the accepted 262,144 pins the limit to the byte. It
  // also shows that this gateway address works, so the refusals above were not caused by it.
  auto controller = make(loopbackGateway);
  auto receipt =
      controller->SendDiagnostics(base::Context::background(), kSubmission, std::string(262144, 'r'));
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->ID, "fb_20261216T192200_ab-CD_12");
  ASSERT_EQ(service->requests().size(), 1u);
  // The token that make saved to the file is the one presented to the service.
  EXPECT_EQ(service->requests()[0].header("Authorization"), "Bearer tvr_node_tok-en");
  controller->Close();
}

TEST_F(ControllerDiagnosticsTest, AWssGatewayUploadsToTheSameHostOverHttps) {
  auto ca = testing::LocalCA::create(tree_.mkdir("ca")).value();
  auto service = testing::FakeSupportService::create(ca.issueLocalhost().value()).value();
  const std::string port = service->url().substr(service->url().rfind(':') + 1);
  // The service's certificate comes from the test's own CA, so the controller is given a client
  // that trusts that CA.
  base::HttpClientOptions trusting;
  trusting.caFile = ca.caFile();
  auto controller =
      make("wss://127.0.0.1:" + port + "/internal/provider/connect", base::HttpClient::create(trusting));
  auto receipt = controller->SendDiagnostics(base::Context::background(), kSubmission, "report\n");
  ASSERT_TRUE(receipt) << receipt.error().text();
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The saved path, /internal/provider/connect, is dropped: only the host and port of the gateway
  // carry over to the upload.
  EXPECT_EQ(requests[0].target, "/api/provider/device/support-reports");
  controller->Close();
}

}  // namespace
}  // namespace tovrel::provider
