/*
 * Checks the submission id and diagnostic text rules at their limits, and the receipt's JSON in
 * both directions.
 */
#include "agent/internal/protocol/support_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::protocol {
namespace {

TEST(SupportReportTest, SubmissionIDAndDiagnosticRules) {
  // got is computed while the table is built, so the loop only compares; name tells which row
  // failed.
  struct Case {
    const char* name;
    bool got;
    bool want;
  };
  // Sixteen digits twice make 32. Dropping the first gives the 31 case and appending one gives 33,
  // so only the length is wrong in those rows.
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::vector<Case> cases = {
      {"id of 32 lower-case hex digits", ValidSupportSubmissionID(hex32), true},
      {"id in upper case", ValidSupportSubmissionID("0123456789ABCDEF0123456789ABCDEF"), false},
      {"id of 31", ValidSupportSubmissionID(hex32.substr(1)), false},
      {"id of 33", ValidSupportSubmissionID(hex32 + "0"), false},
      {"id with g", ValidSupportSubmissionID(std::string(31, 'a') + "g"), false},
      {"text", ValidSupportDiagnostic("== System ==\nlinux\n"), true},
      {"text of 262144", ValidSupportDiagnostic(std::string(262144, 'x')), true},
      {"text of 262145", ValidSupportDiagnostic(std::string(262145, 'x')), false},
      {"empty text", ValidSupportDiagnostic(""), false},
      {"spaces and line breaks", ValidSupportDiagnostic("  \n\r\n\t "), false},
      {"invalid UTF-8", ValidSupportDiagnostic("report \xC3("), false},
      {"non-ASCII text", ValidSupportDiagnostic("caf\xC3\xA9"), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.got, tc.want);
  }
}

TEST(SupportReportTest, ReceiptJson) {
  EXPECT_EQ(base::json::dump(SupportReportReceipt{"rep_1"}.toJson()), R"({"id":"rep_1"})");
  // The extra status key must not make decoding fail.
  auto got = SupportReportReceipt::fromJson(base::json::Json::parse(R"({"id":"rep_2","status":"stored"})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "rep_2");
  // Ignoring unknown keys does not loosen the types: a number for id is still an error.
  EXPECT_FALSE(SupportReportReceipt::fromJson(base::json::Json::parse(R"({"id":5})")).has_value());
}

}  // namespace
}  // namespace tovrel::protocol
