/*
 * Sends messages through a ResponseSink's encoded, shared and line calls, with different sets of
 * receiving paths behind it, and checks which path gets the message and with what text. sinkWith
 * builds the sink from lambdas that append one note per delivery to the caller's vector. They hold
 * that vector by reference, so it must outlive the sink. The table test compares the notes after a
 * single call, while the last test looks only at what pause returns.
 */
#include "agent/internal/protocol/response_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/protocol/test_messages.h"

namespace tovrel::protocol {
namespace {

// Given picks the receiving paths the sink is built with, Call the method used to send; each table
// row pairs one of each.
enum class Given { kRecords, kEncoded, kLines, kAll };
enum class Call { kEncoded, kShared, kLine };

// A sink with the given paths, each noting "<path> <text without line feed>".
ResponseSink sinkWith(Given given, std::vector<std::string>& got, bool pauses) {
  // The record path gets a decoded message, so the note encodes it again; the rows then also show
  // that decoding and encoding give back the same text.
  auto record = [&got](const Message& m) {
    got.push_back("record " + m.Encode());
    return base::Status{};
  };
  auto encoded = [&got](EncodedResponse&& r) {
    // One spare byte of capacity must survive the hand-over, so that a line feed can be appended
    // without a reallocation.
    EXPECT_GT(r.text.capacity(), r.text.size()) << "no room for the line feed";
    got.push_back("encoded " + r.type + " " + r.requestID + " " + r.text);
    return base::Status{};
  };
  switch (given) {
    case Given::kRecords:
      return ResponseSink(record);
    case Given::kEncoded:
      return ResponseSink(record, encoded);
    case Given::kLines:
      return ResponseSink(record, [&got](std::string_view line) {
        // The line must hold at least its line feed, which the note leaves out.
        got.push_back("line " + std::string(line.substr(0, line.size() - 1)));
        return base::Status{};
      });
    case Given::kAll:
      return ResponseSink(
          record, encoded,
          [&got](SharedResponse&& r) {
            // line is a view into the string that keep owns, so the receiver needs keep to hold
            // the bytes alive.
            EXPECT_NE(r.keep, nullptr);
            got.push_back("shared " + std::string(r.type) + " " + std::string(r.requestID) + " " +
                          std::string(r.line.substr(0, r.line.size() - 1)));
            return base::Status{};
          },
          [pauses](const std::function<void()>&) { return pauses; });
  }
  // Reached only if given holds none of the named values; it gives every path a return.
  return ResponseSink(record);
}

// A path the sink was not given falls back on one it was, the message's text unchanged; a text
// that does not decode reaches nobody.
TEST(ResponseSinkTest, MissingPathsFallBack) {
  const std::string text = testdata::validMessage(msgtype::kResponseChunk).Encode();
  const std::string chunk = std::string(msgtype::kResponseChunk) + " r1 ";
  // The closing brace is missing, so decoding must fail.
  const std::string broken = R"({"type":"response_chunk")";
  const struct {
    const char* name;
    Given given;
    Call call;
    std::string text;
    std::string got;  // empty: the call fails with the decoding's error
  } cases[] = {
      {"encoded as a record", Given::kRecords, Call::kEncoded, text, "record " + text},
      {"shared as a record", Given::kRecords, Call::kShared, text, "record " + text},
      {"line as a record", Given::kRecords, Call::kLine, text, "record " + text},
      {"shared copied into an encoded one", Given::kEncoded, Call::kShared, text, "encoded " + chunk + text},
      {"line as a record beside an encoded path", Given::kEncoded, Call::kLine, text, "record " + text},
      {"encoded as a record beside a line path", Given::kLines, Call::kEncoded, text, "record " + text},
      {"line as it is", Given::kLines, Call::kLine, text, "line " + text},
      {"encoded as it is", Given::kAll, Call::kEncoded, text, "encoded " + chunk + text},
      {"shared as it is", Given::kAll, Call::kShared, text, "shared " + chunk + text},
      {"encoded text that does not decode", Given::kRecords, Call::kEncoded, broken, ""},
      {"shared line that does not decode", Given::kRecords, Call::kShared, broken, ""},
      {"line that does not decode", Given::kRecords, Call::kLine, broken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    const ResponseSink sink = sinkWith(c.given, got, true);
    const std::string line = c.text + "\n";
    base::Status sent;
    switch (c.call) {
      case Call::kEncoded: {
        EncodedResponse r{std::string(msgtype::kResponseChunk), "r1", {}};
        // Reserves the byte that the encoded lambda checks for; the text alone might fill the
        // buffer exactly.
        r.text.reserve(c.text.size() + 1);
        r.text.append(c.text);
        sent = sink.sendEncoded(std::move(r));
        break;
      }
      case Call::kShared: {
        auto keep = std::make_shared<const std::string>(line);
        sent = sink.sendShared(SharedResponse{msgtype::kResponseChunk, "r1", keep, *keep});
        break;
      }
      case Call::kLine:
        sent = sink.sendLine(line);
        break;
    }
    EXPECT_EQ(sink.takesLines(), c.given == Given::kLines);
    // The expected error comes from decoding the same text directly, so the rows need not spell it
    // out.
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
  // The flag is true here, yet sinkWith uses it only for kAll; with no pause path the answer is
  // false and the callback must not run.
  EXPECT_FALSE(sinkWith(Given::kRecords, got, true).pause([] { ADD_FAILURE() << "resumed"; }));
  EXPECT_TRUE(sinkWith(Given::kAll, got, true).pause([] {}));
  EXPECT_FALSE(sinkWith(Given::kAll, got, false).pause([] {}));
}

}  // namespace
}  // namespace tovrel::protocol
