#include "agent/internal/provider/workerproto/response_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/protocol/test_messages.h"

namespace tovrel::provider {
namespace {

using protocol::DecodeMessage;
using protocol::Message;
namespace msgtype = protocol::msgtype;
namespace testdata = protocol::testdata;

// A sink with records only or with a chunk-line path too, each noting "<path> <text without line
// feed>".
ResponseSink sinkWith(bool lines, std::vector<std::string>& got, bool pauses) {
  auto record = [&got](const Message& m) {
    got.push_back("record " + m.Encode());
    return base::Status{};
  };
  if (!lines) return ResponseSink(record);
  return ResponseSink(
      record,
      [&got](SharedResponse&& r) {
        got.push_back("line " + std::string(r.type) + " " + std::string(r.requestID) + " " +
                      std::string(r.line.substr(0, r.line.size() - 1)));
        return base::Status{};
      },
      [pauses](const std::function<void()>&) { return pauses; });
}

// A records-only sink decodes a chunk line into its record, the message's text unchanged; a line
// that does not decode reaches nobody. A sink with a line path takes the line as it is.
TEST(ResponseSinkTest, RecordsOnlySinkDecodesChunkLines) {
  const std::string text = testdata::validMessage(msgtype::kResponseChunk).Encode();
  const std::string broken = R"({"type":"response_chunk")";
  const struct {
    const char* name;
    bool lines;
    std::string text;
    std::string got;  // empty: the call fails with the decoding's error
  } cases[] = {
      {"line as a record", false, text, "record " + text},
      {"line as it is", true, text, "line response_chunk r1 " + text},
      {"line that does not decode", false, broken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    const ResponseSink sink = sinkWith(c.lines, got, true);
    EXPECT_EQ(sink.takesLines(), c.lines);
    auto keep = std::make_shared<const std::string>(c.text + "\n");
    const base::Status sent = sink.sendChunkLine(SharedResponse{msgtype::kResponseChunk, "r1", keep, *keep});
    if (c.got.empty()) {
      testdata::expectStatus(sent, DecodeMessage(c.text).error().text());
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_TRUE(sent.has_value()) << sent.error().text();
      EXPECT_EQ(got, std::vector<std::string>{c.got});
    }
  }
}

TEST(ResponseSinkTest, PausesOnlyWhereTheReceiverAsks) {
  std::vector<std::string> got;
  EXPECT_FALSE(sinkWith(false, got, true).pause([] { ADD_FAILURE() << "resumed"; }));
  EXPECT_TRUE(sinkWith(true, got, true).pause([] {}));
  EXPECT_FALSE(sinkWith(true, got, false).pause([] {}));
}

}  // namespace
}  // namespace tovrel::provider
