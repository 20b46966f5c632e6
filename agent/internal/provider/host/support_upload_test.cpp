// The support-report upload against the fake support service: the request as sent, every reply
// status and failure, the reply limit, no redirect followed, a stalled or dropped answer, and TLS
// that must verify; then the report-number form.
#include "agent/internal/provider/host/support_upload.h"

#include <gtest/gtest.h>

#include "agent/internal/base/json.h"
#include "agent/internal/provider/host/fixture_tree_test.h"
#include "agent/internal/testing/fake_support_service.h"
#include "agent/internal/testing/servers/local_ca.h"

namespace tovrel::provider {
namespace {

using namespace std::chrono_literals;
using testing::FakeSupportReply;
using testing::FakeSupportService;

const std::string kValidID = "fb_20261216T192200_ab-CD_12";

SupportUpload uploadTo(const std::string& origin) {
  return {origin,
          "node_1",
          "tvr_node_secret-token",
          "0.11.14",
          std::string(32, 'a'),
          "report with tvr_node_secret-token and node_1 inside\n"};
}

base::Result<std::string> send(const SupportUpload& upload,
                               std::shared_ptr<base::HttpClient> client = nullptr,
                               std::chrono::milliseconds limit = kSupportUploadLimit) {
  if (!client) client = base::HttpClient::create();
  return uploadSupportReport(base::Context::background(), *client, upload, limit);
}

TEST(SupportUpload, SendsOnePostWithTheTokenOnlyInItsHeader) {
  auto service = FakeSupportService::create().value();
  FakeSupportReply reply;
  reply.body = R"({"id":")" + kValidID + R"(","stored":true,"extra":{"a":1}})";
  service->answer(reply);
  auto id = send(uploadTo(service->url()));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, kValidID);

  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/provider/device/support-reports");
  EXPECT_EQ(r.header("Authorization"), "Bearer tvr_node_secret-token");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(
      r.body,
      R"({"submission_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","node_id":"node_1","app_version":"0.11.14",)"
      R"("platform":"linux/amd64","diagnostic":"report with [redacted] and node_1 inside\n"})");
}

TEST(SupportUpload, ATextThatRedactionLengthensIsShortenedAndStillSent) {
  auto service = FakeSupportService::create().value();
  SupportUpload upload = uploadTo(service->url());
  upload.nodeToken = "zq";  // shorter than "[redacted]"
  upload.text.clear();
  while (upload.text.size() < 262144) upload.text += "zq ";
  upload.text.resize(262144);
  auto id = send(upload);
  ASSERT_TRUE(id) << id.error().text();
  ASSERT_EQ(service->requests().size(), 1u);
  const std::string diagnostic =
      base::json::Json::parse(service->requests()[0].body)["diagnostic"].get<std::string>();
  EXPECT_LE(diagnostic.size(), 262136u);
  EXPECT_NE(diagnostic.find("\n[Report shortened; the latest log entries follow.]\n"), std::string::npos);
  EXPECT_EQ(diagnostic.find("zq"), std::string::npos);
}

TEST(SupportUpload, EveryReplyBecomesANumberOrOneSentence) {
  auto service = FakeSupportService::create().value();
  const std::string again = "Link this computer to your Tovrel account again before sending the report.";
  const std::string noNumber = "Tovrel did not return a report number. Try sending again.";
  const std::string notConfirmed = "Tovrel did not confirm receipt. Try sending again.";
  const struct {
    const char* name;
    FakeSupportReply reply;
    std::string want;  // the id, or the failure's text
    bool ok;
  } cases[] = {
      {"200 with a valid id", {200, R"({"id":")" + kValidID + R"("})", {}, 0ms, false}, kValidID, true},
      {"id with 7 characters at its end",
       {200, R"({"id":"fb_20261216T192200_abcdefg"})", {}, 0ms, false},
       noNumber,
       false},
      {"id not a text", {201, R"({"id":12})", {}, 0ms, false}, noNumber, false},
      {"not JSON", {201, "stored", {}, 0ms, false}, noNumber, false},
      {"302 never followed",
       {302, "moved", {{"Location", "/elsewhere"}}, 0ms, false},
       "Tovrel could not save the report (HTTP 302). Try sending again.",
       false},
      {"401", {401, "", {}, 0ms, false}, again, false},
      {"403", {403, "", {}, 0ms, false}, again, false},
      {"404",
       {404, "not found", {}, 0ms, false},
       "This Tovrel server does not accept app reports yet. Try again after the server is updated.",
       false},
      {"404 with a long body", {404, std::string(5000, 'x'), {}, 0ms, false}, notConfirmed, false},
      {"201 with a body of 4,097 bytes", {201, std::string(4097, ' '), {}, 0ms, false}, notConfirmed, false},
      {"201 with the id and 4,096 bytes",
       {201, R"({"id":")" + kValidID + "\"}" + std::string(4096 - 36, ' '), {}, 0ms, false},
       kValidID,
       true},
      {"429",
       {429, "", {}, 0ms, false},
       "Too many reports. Your report is kept in this window; try again in an hour.",
       false},
      {"500",
       {500, "", {}, 0ms, false},
       "Tovrel could not save the report (HTTP 500). Try sending again.",
       false},
      {"dropped",
       {201, "", {}, 0ms, true},
       "Could not reach Tovrel. Your report is kept in this window; try sending again.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service->answer(c.reply);
    const size_t before = service->requests().size();
    auto id = send(uploadTo(service->url()));
    EXPECT_EQ(service->requests().size(), before + 1);
    ASSERT_EQ(id.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *id : id.error().text(), c.want);
  }
}

TEST(SupportUpload, AStalledServerEndsAtTheLimit) {
  auto service = FakeSupportService::create().value();
  FakeSupportReply reply;
  reply.delay = 5s;
  service->answer(reply);
  const auto began = std::chrono::steady_clock::now();
  auto id = send(uploadTo(service->url()), nullptr, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(),
            "Could not reach Tovrel. Your report is kept in this window; try sending again.");
}

TEST(SupportUpload, TlsMustVerify) {
  testtree::FixtureTree tree;
  auto ca = testing::LocalCA::create(tree.root()).value();
  auto service = FakeSupportService::create(ca.issueLocalhost().value()).value();
  ASSERT_EQ(service->url().substr(0, 8), "https://");

  auto refused = send(uploadTo(service->url()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Could not reach Tovrel. Your report is kept in this window; try sending again.");
  EXPECT_TRUE(service->requests().empty());

  base::HttpClientOptions trusting;
  trusting.caFile = ca.caFile();
  auto id = send(uploadTo(service->url()), base::HttpClient::create(trusting));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, kValidID);
}

TEST(SupportUpload, ReportNumberForm) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {kValidID, true},
      {"fb_00000000T000000_________", true},
      {"fb_2026121T1922000_abcdefgh", false},
      {"FB_20261216T192200_abcdefgh", false},
      {"fb_20261216t192200_abcdefgh", false},
      {"fb_20261216T192200_abcdefg", false},
      {"fb_20261216T192200_abcdefghi", false},
      {"fb_20261216T192200_abcd.fgh", false},
      {"fb_20261216T192200-abcdefgh", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(validSupportReceiptID(c.id), c.valid);
  }
}

}  // namespace
}  // namespace tovrel::provider
