/*
 * Runs RequiredChatCapabilities over a table of request bodies and compares either the list of
 * words or the exact error text. The rows cover absent, null and empty members, wrong types, and
 * bodies with several members at once. Two of them pin down order: the result order does not
 * follow the key order in the body, and a bad `tools` is reported ahead of a bad
 * `response_format`.
 */
#include "agent/internal/protocol/chat_capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::protocol {
namespace {

TEST(RequiredChatCapabilities, Table) {
  using List = std::vector<std::string>;
  // An empty error marks a row that must succeed. Only then is needed compared; in failing rows it
  // stays empty and is not read.
  struct Case {
    std::string body;
    List needed;
    std::string error;
  } cases[] = {
      {R"({"model":"m","messages":[]})", {}, ""},
      {R"({"stream":false})", {}, ""},
      {R"({"stream":true})", {"streaming"}, ""},
      {R"({"stream":null})", {}, ""},
      {R"({"tools":null})", {}, ""},
      {R"({"tools":[]})", {}, ""},
      {R"({"tools":[{}]})", {"tools"}, ""},
      {R"({"response_format":null})", {}, ""},
      {R"({"response_format":{"type":"text"}})", {}, ""},
      {R"({"response_format":{"type":"json_object"}})", {"json_object"}, ""},
      {R"({"stream":true,"tools":[{}],"response_format":{"type":"json_schema"}})",
       {"streaming", "tools", "json_schema"},
       ""},
      {R"({"response_format":{"type":"json_schema"},"tools":[1],"stream":true})",
       {"streaming", "tools", "json_schema"},
       ""},
      {"not json", {}, "request body must be valid JSON"},
      {R"({"stream":"yes"})", {}, "request body must be valid JSON"},
      {R"([1,2])", {}, "request body must be valid JSON"},
      {R"({"stream":true} {})", {}, "request body must be valid JSON"},
      {R"({"tools":{}})", {}, "tools must be an array"},
      {R"({"tools":"x"})", {}, "tools must be an array"},
      {R"({"response_format":{}})", {}, "response_format must contain a supported type"},
      {R"({"response_format":{"type":""}})", {}, "response_format must contain a supported type"},
      {R"({"response_format":{"type":5}})", {}, "response_format must contain a supported type"},
      {R"({"response_format":"json_object"})", {}, "response_format must contain a supported type"},
      {R"({"response_format":{"type":"xml"}})", {}, "response_format type \"xml\" is not supported"},
      {R"({"tools":{},"response_format":{"type":"xml"}})", {}, "tools must be an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = RequiredChatCapabilities(c.body);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, so the dereference below cannot touch a result that
      // holds an error. It also means the rows after a failing one do not run.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.needed);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tovrel::protocol
