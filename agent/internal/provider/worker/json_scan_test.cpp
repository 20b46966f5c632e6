/*
 * Runs scanJSON on tables of good and bad texts, then on one object whose members are compared
 * piece by piece. The good table is first put to nlohmann::json, so a slip in the table shows up
 * apart from a fault in the scan. The member checks compare raw text, because the scan returns
 * slices of its input and leaves escapes to decodeJSONKey.
 */
#include "agent/internal/provider/worker/json_scan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tovrel::provider {
namespace {

TEST(ScanJSON, AcceptsExactlyWhatADecoderAccepts) {
  const std::string valid[] = {
      "0",
      "-0",
      "-12.5e+3",
      "1E9",
      "true",
      "false",
      "null",
      R"("a\"\\\/\b\f\n\r\t\u00e9")",
      "[]",
      "{}",
      " \t\r\n[1, [2, {\"a\": [true, null]}], \"x\"] \n",
      R"({"a":{},"b":[],"c":{"d":{"e":[[]]}}})",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& text : valid) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(nlohmann::json::accept(text)) << "the table itself";
    EXPECT_TRUE(scanJSON(text));
  }
  const std::string invalid[] = {
      "",
      " ",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "tru",
      "nul",
      "True",
      "\"a",
      "\"\\x\"",
      "\"\\u12g4\"",
      std::string("\"a\x01\""),
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\"}",
      "{\"a\" 1}",
      "{1:2}",
      "{'a':1}",
      "[1 2]",
      "{\"a\":1}}",
      "[1]]",
      "1 2",
      "{} {}",
      "[",
      "{\"a\":",
      "/* */ 1",
      std::string(kMaxJSONScanDepth + 1, '[') + std::string(kMaxJSONScanDepth + 1, ']'),
  };
  // These entries have no cross-check against the library. The last one is balanced and fails only
  // for its depth, 10,001 arrays against a limit of 10,000.
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(scanJSON(text));
  }
  // Like a decoder that replaces invalid UTF-8, bytes above 0x7f are taken as they are.
  EXPECT_TRUE(scanJSON("\"\xff\xfe\""));
}

TEST(ScanJSON, TopLevelMembersAsWritten) {
  // The key "a" comes twice and both stay, which makes four members. The escaped quote and the
  // brace inside the third value must not end the string or the object.
  auto scan = scanJSON(R"( { "a" : 1 , "b\u0063":{"x": [1, {"y":2}]},"a":"s\"}" ,"e":[] } )");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->kind, '{');
  ASSERT_EQ(scan->members.size(), 4u);
  EXPECT_EQ(scan->members[0].key, R"("a")");
  EXPECT_EQ(scan->members[0].value, "1");
  EXPECT_EQ(scan->members[1].key, R"("b\u0063")");
  EXPECT_EQ(decodeJSONKey(scan->members[1].key), "bc");
  EXPECT_EQ(scan->members[1].value, R"({"x": [1, {"y":2}]})");
  EXPECT_EQ(scan->members[2].value, R"("s\"}")");
  EXPECT_EQ(scan->members[3].value, "[]");
  EXPECT_EQ(scanJSON("[{\"a\":1}]")->members.size(), 0u);
  EXPECT_EQ(scanJSON(" null ")->kind, 'n');
  EXPECT_EQ(scanJSON("-1")->kind, '-');
}

}  // namespace
}  // namespace tovrel::provider
