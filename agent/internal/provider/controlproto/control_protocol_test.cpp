/*
 * Checks the control protocol at three levels: frames read and written over real descriptors,
 * ControlFrameDecoder fed by hand, and the rules a decoded request must meet. The frame tests
 * build their input with frame and frameHeader, which encode the length on their own, so reader
 * and codec are compared with bytes they did not produce. Socket tests write on one end of a
 * SocketPair and read or drain the other. The request tests skip frames: they fill a
 * ControlRequest directly and pass it to decodeControlRequest or ValidateControlRequest. Expected
 * error texts are mostly compared whole, so rewording a message or reordering checks shows up
 * here.
 */
#include "agent/internal/provider/controlproto/control_protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/base/files.h"
#include "agent/internal/testing/control_frames.h"

namespace tovrel::provider {
namespace {

using base::Context;
using base::UniqueFd;
using tovrel::testing::ReadControlFrame;
using tovrel::testing::WriteControlFrame;

// Two connected stream sockets; what is written to a is read from b and the reverse. The UniqueFd
// members close both ends when the test leaves its scope, also after a failed ASSERT.
struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// Big-endian length field, highest byte first. 1048577 is 0x00100001 and gives the bytes 00 10 00
// 01. The braces build the string from a list of four chars, so zero bytes are kept and the result
// is 4 bytes long for every n.
std::string frameHeader(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// The length is taken from the body itself; cases that need a length that lies about the body call
// frameHeader directly.
std::string frame(const std::string& body) { return frameHeader(static_cast<uint32_t>(body.size())) + body; }

// Everything the peer can read without waiting.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    // MSG_DONTWAIT makes an empty socket return an error instead of blocking, and that is what
    // ends the loop while the peer is still open. End of stream gives 0 and ends it too, so an
    // empty result does not tell the two apart.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Writes the bytes from a thread (they may exceed the socket buffer), then closes the writer.
base::Status readRequestFrom(const std::string& bytes, ControlRequest& out, std::string* left = nullptr) {
  SocketPair p;
  // Shutting down the write side gives the reader an end of stream after the last byte. Without it
  // the cases with a cut-off frame would wait forever, since they read with a background context
  // and no deadline.
  std::thread writer([&] {
    (void)base::writeAll(p.b.get(), bytes);
    ::shutdown(p.b.get(), SHUT_WR);
  });
  // The read has to run before the join: a 1 MiB frame can fill the socket buffer, and the writer
  // then finishes only as the reader takes bytes.
  auto st = ReadControlFrame(Context::background(), p.a.get(), out);
  // Joining before the drain ensures that the unread bytes have all been sent. When a frame is
  // refused early, the rest must fit the socket buffer, or the writer blocks and the join never
  // returns.
  writer.join();
  if (left) *left = drain(p.a.get());
  return st;
}

// The smallest valid request, 63 bytes, with no params and no token.
const char* kRequest = R"({"version":1,"type":"request","id":"ui-1","method":"state.get"})";

// Each row is the complete stream a peer sends before it closes, together with the outcome of
// reading one ControlRequest from it.
TEST(ControlFrameTest, ReadingFramesTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // empty: success; a trailing space means a prefix
  };
  // An end of stream between parts reads as "EOF", one within a part as "unexpected EOF". So a
  // header announcing 10 bytes with no body gives "EOF", while a header announcing 100 followed by
  // the 63 bytes of kRequest stops 37 short and gives "unexpected EOF". White space after the
  // value belongs to the body and is accepted; a second value and malformed text after the first
  // have separate messages.
  const std::vector<Case> cases = {
      {"request", frame(kRequest), ""},
      {"request and white space", frame(std::string(kRequest) + " \n\t\r\n"), ""},
      {"nothing", "", "EOF"},
      {"two bytes of the length", frameHeader(10).substr(0, 2), "unexpected EOF"},
      {"no body", frameHeader(10), "EOF"},
      {"inside the body", frameHeader(100) + kRequest, "unexpected EOF"},
      {"length 0", frameHeader(0) + "{}", "invalid control frame size 0"},
      {"length over 1 MiB", frameHeader(1048577) + "{}", "invalid control frame size 1048577"},
      {"second value", frame(std::string(kRequest) + " {}"), "decode control frame: trailing data"},
      {"malformed after the value", frame(std::string(kRequest) + " ]"),
       "decode control frame trailing data: "},
      {"undefined key",
       frame(R"({"version":1,"type":"request","id":"ui-1","method":"state.get","extra":true})"),
       "decode control frame: json: unknown field \"extra\""},
      {"wrong type", frame(R"({"version":"1"})"), "decode control frame: "},
      {"not JSON", frame("hello"), "decode control frame: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh record for each case, so the fields checked below cannot come from an earlier row.
    ControlRequest r;
    auto st = readRequestFrom(tc.bytes, r);
    if (tc.want.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(r.Method, "state.get");
      EXPECT_EQ(r.ID, "ui-1");
      EXPECT_TRUE(r.Params.empty());
    } else if (tc.want.back() == ' ') {
      ASSERT_FALSE(st.has_value());
      // rfind with position 0 can match only at the start, which makes it a prefix test. The rest
      // of the message is the JSON parser's cause and is not pinned.
      EXPECT_EQ(st.error().text().rfind(tc.want, 0), 0u) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), tc.want);
    }
  }
}

TEST(ControlFrameTest, SizeLimit) {
  // A bad length is refused before the body is read.
  ControlRequest r;
  // Collects what the reader left in the socket. If it read past the length field before judging
  // it, some or all of "rest" would be missing here.
  std::string left;
  ASSERT_FALSE(readRequestFrom(frameHeader(1048577) + "rest", r, &left).has_value());
  EXPECT_EQ(left, "rest");

  // A body of exactly 1 MiB is read.
  std::string body = kRequest;
  // Trailing spaces are legal JSON white space, so padding brings the body to exactly 1048576
  // bytes while it still decodes as the same request.
  body.resize(kMaxControlFrameBytes, ' ');
  auto st = readRequestFrom(frame(body), r);
  EXPECT_TRUE(st.has_value()) << st.error().text();

  // Writing more than 1 MiB fails and writes nothing.
  SocketPair p;
  // The raw result alone is already too large: 1048576 letters and two quotes make 1048578 bytes,
  // before the rest of the record is added.
  ControlResponse big{1, "response", "ui-1", "\"" + std::string(kMaxControlFrameBytes, 'x') + "\"",
                      std::nullopt};
  auto wrote = WriteControlFrame(Context::background(), p.a.get(), big);
  ASSERT_FALSE(wrote.has_value());
  // The reported size is that of the whole encoded record, not of Result, so the expected number
  // comes from encoding the same record.
  EXPECT_EQ(wrote.error().text(),
            "invalid control frame size " + std::to_string(base::json::dump(*big.toJson()).size()));
  EXPECT_EQ(drain(p.b.get()), "");
}

// The codec the server's loop and the app read and write with: frames in any pieces, each frame's
// bytes taken up to its end only, bad lengths refused with the readers' text.
TEST(ControlFrameTest, DecoderTakesFramesInAnyPieces) {
  // The codec's output is compared with the hand-built frame; an empty body and one a byte over
  // the limit are both refused before there is a frame.
  EXPECT_EQ(encodeControlFrame("{}").value(), frame("{}"));
  EXPECT_EQ(encodeControlFrame("").error().text(), "invalid control frame size 0");
  EXPECT_EQ(encodeControlFrame(std::string(kMaxControlFrameBytes + 1, ' ')).error().text(),
            "invalid control frame size 1048577");

  // The second body, [1], is no control record. The decoder only cuts the stream into bodies and
  // leaves their JSON to decodeControlFrame.
  const std::string stream = frame(kRequest) + frame("[1]");
  // A step of 1 splits everything, a step of 3 cuts the length field into 3 bytes and 1, and the
  // full size leaves wanted() as the only limit.
  for (size_t step : {size_t{1}, size_t{3}, stream.size()}) {
    ControlFrameDecoder decoder;
    std::vector<std::string> bodies;
    size_t at = 0;
    while (at < stream.size()) {
      EXPECT_TRUE(decoder.partEmpty() || decoder.wanted() > 0);
      // feed takes at most wanted() bytes, so the piece is cut to that. With the largest step the
      // pieces are 4, 63, 4 and 3 bytes, and none reaches into the next frame. If wanted() were 0
      // here, n would be 0 and the loop would not advance.
      const size_t n = std::min({step, decoder.wanted(), stream.size() - at});
      ASSERT_TRUE(decoder.feed(std::string_view(stream).substr(at, n)).has_value());
      at += n;
      // A complete body must be taken before more is fed: until take() the decoder wants 0 bytes,
      // and take() is what makes it expect the next length field.
      if (decoder.complete()) bodies.push_back(decoder.take());
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{kRequest, "[1]"})) << step;
    EXPECT_TRUE(decoder.partEmpty());
  }

  // The two values just outside the allowed range of 1 to 1048576.
  for (uint32_t bad : {uint32_t{0}, kMaxControlFrameBytes + 1}) {
    ControlFrameDecoder decoder;
    // One byte of the length is accepted even though the length turns out bad, since it can be
    // judged only when all four bytes are there.
    ASSERT_TRUE(decoder.feed(frameHeader(bad).substr(0, 1)).has_value());
    EXPECT_FALSE(decoder.partEmpty());
    auto st = decoder.feed(frameHeader(bad).substr(1));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "invalid control frame size " + std::to_string(bad));
    // After a failure wanted() is 0, as it is for a complete body, so a read loop has to look at
    // feed's status or complete() to tell them apart.
    EXPECT_EQ(decoder.wanted(), 0u);
    EXPECT_FALSE(decoder.complete());
  }
}

// Everything runs on one thread, which works because these frames are small enough for the socket
// buffer. Each block must read what it wrote, or the next one would see the leftover frame.
TEST(ControlFrameTest, RecordsRoundTripWithRawValuesAsWritten) {
  SocketPair p;
  const Context ctx = Context::background();

  // The keys are deliberately not in alphabetical order: a raw member has to leave in the order it
  // was given, so zeta stays before alpha.
  ControlResponse resp{1, "response", "ui-7", R"({"zeta":1,"alpha":[true,null]})", std::nullopt};
  ASSERT_TRUE(WriteControlFrame(ctx, p.a.get(), resp).has_value());
  const std::string body =
      R"({"version":1,"type":"response","id":"ui-7","result":{"zeta":1,"alpha":[true,null]}})";
  // Comparing the exact bytes also shows that a response without an error has no "error" key at
  // all.
  EXPECT_EQ(drain(p.b.get()), frame(body));

  ControlRequest req{1, "request", "ui-8", "pair", R"({"code":"ABCD"})", "secret"};
  ASSERT_TRUE(WriteControlFrame(ctx, p.a.get(), req).has_value());
  ControlRequest gotReq;
  ASSERT_TRUE(ReadControlFrame(ctx, p.b.get(), gotReq).has_value());
  EXPECT_EQ(gotReq.Params, R"({"code":"ABCD"})");
  EXPECT_EQ(gotReq.Token, "secret");
  EXPECT_EQ(gotReq.Method, "pair");

  // An empty Result means the member is absent, and it must come back empty rather than as "null".
  ControlResponse failed{1, "response", "ui-9", "", ControlError{"invalid_request", "bad", false}};
  ASSERT_TRUE(WriteControlFrame(ctx, p.a.get(), failed).has_value());
  ControlResponse gotFailed;
  ASSERT_TRUE(ReadControlFrame(ctx, p.b.get(), gotFailed).has_value());
  EXPECT_TRUE(gotFailed.Result.empty());
  ASSERT_TRUE(gotFailed.Error.has_value());
  EXPECT_EQ(*gotFailed.Error, (ControlError{"invalid_request", "bad", false}));

  // The counterpart: the text "null" is a result that is present and null, and it survives the
  // round trip as that text.
  ControlResponse nullResult{1, "response", "ui-10", "null", std::nullopt};
  ASSERT_TRUE(WriteControlFrame(ctx, p.a.get(), nullResult).has_value());
  ControlResponse gotNull;
  ASSERT_TRUE(ReadControlFrame(ctx, p.b.get(), gotNull).has_value());
  EXPECT_EQ(gotNull.Result, "null");
  EXPECT_FALSE(gotNull.Error.has_value());

  ControlEvent ev{1, "event", "state.changed", 3, R"({"version":1,"revision":5})"};
  ASSERT_TRUE(WriteControlFrame(ctx, p.a.get(), ev).has_value());
  ControlEvent gotEv;
  ASSERT_TRUE(ReadControlFrame(ctx, p.b.get(), gotEv).has_value());
  EXPECT_EQ(gotEv.Sequence, 3u);
  EXPECT_EQ(gotEv.Payload, R"({"version":1,"revision":5})");

  // A raw member that is not valid JSON fails while the record is being encoded, before any byte
  // is sent, so the peer never sees part of a frame.
  ControlResponse broken{1, "response", "ui-11", "{not json", std::nullopt};
  auto st = WriteControlFrame(ctx, p.a.get(), broken);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(drain(p.b.get()), "");
}

// The cases share one socket pair and depend on their order: the peer stays open and silent for
// the waits, and is closed only for the last write.
TEST(ControlFrameTest, WaitsEndWithTheContextOrTheDeadline) {
  SocketPair p;
  ControlRequest r;

  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancels from another thread while the read below is blocked, so the read has to wake up for
  // the context and not only check it on entry.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto canceled = ReadControlFrame(ctx, p.a.get(), r);
  canceller.join();
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(canceled.error().isCanceled());

  // Same silent peer, but now a deadline 20 ms away ends the wait, with an error text that differs
  // from cancellation.
  auto timedOut = ReadControlFrame(Context::background(), p.a.get(), r,
                                   base::Clock::now() + std::chrono::milliseconds(20));
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().text(), "read: i/o timeout");

  // A peer that does not read: the write gives up at its deadline.
  ControlResponse big{1, "response", "ui-1", "\"" + std::string(1000000, 'x') + "\"", std::nullopt};
  // The frame is below the 1 MiB limit, so it passes the size check, but it is more than the
  // socket buffer is expected to hold, and the write stalls with nobody reading.
  auto stalled = WriteControlFrame(Context::background(), p.a.get(), big,
                                   base::Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().text(), "write: i/o timeout");

  // A closed peer fails the write instead of raising SIGPIPE.
  p.b.reset();
  // No deadline is needed: with the peer gone the write fails at once. Only the "write: " prefix
  // is checked, as the system's reason follows it.
  auto closed = WriteControlFrame(Context::background(), p.a.get(), big);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text().rfind("write: ", 0), 0u) << closed.error().text();
}

// A pipe is not a socket, so calls such as recv and send fail on it. This holds the frame reader
// and writer to working on any stream descriptor.
TEST(ControlFrameTest, WorksOnPipes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd rd(fds[0]), wr(fds[1]);
  ControlRequest req{1, "request", "ui-1", "state.get", "", ""};
  ASSERT_TRUE(WriteControlFrame(Context::background(), wr.get(), req).has_value());
  ControlRequest got;
  ASSERT_TRUE(ReadControlFrame(Context::background(), rd.get(), got).has_value());
  EXPECT_EQ(got.ID, "ui-1");
}

// The defaults give a request that passes the version, type and id checks, so a test changes only
// the field it is about.
ControlRequest request(std::string method, std::string params = "", std::string id = "ui-1") {
  return ControlRequest{1, "request", std::move(id), std::move(method), std::move(params), ""};
}

// Params for config.update with one managed service. With the default arguments the config itself
// is valid, so a failure comes from what the caller varied. The new revision must be the expected
// one plus 1: 4 to 5 passes, 4 to 6 does not, and 0 to 1 is refused because the expected revision
// may not be 0.
std::string configParams(uint64_t expected, uint64_t revision, int64_t contextSize = 4096,
                         const std::string& profile = "balanced") {
  ConfigUpdateParams p;
  p.ExpectedRevision = expected;
  p.Config.SchemaVersion = 2;
  p.Config.Revision = revision;
  p.Config.ResourceProfile = profile;
  ServiceConfig s;
  s.ID = "svc";
  s.Kind = "llm";
  s.Source.Type = "managed_model";
  s.Source.ModelKey = "m";
  s.ShareMode = "owner_only";
  s.ContextSize = contextSize;
  s.MaxConcurrency = 1;
  p.Config.Services.push_back(s);
  return base::json::dump(p.toJson());
}

// A valueBytes of 0 gives an empty credential value. The table uses an invalid reference together
// with 5000 bytes to show that the reference is checked before the value's size.
std::string discoverParams(const std::string& url, const std::string& ref, size_t valueBytes) {
  return base::json::dump(BackendModelsDiscoverParams{url, ref, std::string(valueBytes, 'v')}.toJson());
}

TEST(DecodeControlRequestTest, GivesTheMethodsOwnCallWithItsParams) {
  auto pair = decodeControlRequest(request("pair", R"({"code":" AB "})"));
  ASSERT_TRUE(pair.has_value());
  // get_if gives null when the variant holds another method's call, so this checks which call was
  // chosen before its params are used.
  const auto* paired = std::get_if<ControlCallOf<MethodPair>>(&*pair);
  ASSERT_NE(paired, nullptr);
  // The spaces are kept: a code is refused if it is blank, but a valid one is passed on as it was
  // sent.
  EXPECT_EQ(paired->params.Code, " AB ");

  auto discover = decodeControlRequest(request(
      "backend.models.discover", R"({"base_url":"http://127.0.0.1:8080/v1","credential_value":"v"})"));
  ASSERT_TRUE(discover.has_value());
  const auto* found = std::get_if<ControlCallOf<MethodBackendModelsDiscover>>(&*discover);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->params.BaseURL, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(found->params.CredentialRef, "");
  EXPECT_EQ(found->params.CredentialValue, "v");

  auto update = decodeControlRequest(request("config.update", configParams(4, 5)));
  ASSERT_TRUE(update.has_value());
  const auto* updated = std::get_if<ControlCallOf<MethodConfigUpdate>>(&*update);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->params.ExpectedRevision, 4u);
  ASSERT_EQ(updated->params.Config.Services.size(), 1u);
  EXPECT_EQ(updated->params.Config.Services[0].ID, "svc");

  // Methods with the same params stay apart.
  auto watch = decodeControlRequest(request("state.watch"));
  ASSERT_TRUE(watch.has_value());
  EXPECT_TRUE(std::holds_alternative<ControlCallOf<MethodStateWatch>>(*watch));
  // An unknown method counts as not read-only, and so does models.list in spite of its name.
  EXPECT_TRUE(controlMethodOnlyReads("state.watch"));
  EXPECT_FALSE(controlMethodOnlyReads("state.delete"));
  EXPECT_FALSE(controlMethodOnlyReads("models.list"));
}

TEST(ValidateControlRequestTest, Table) {
  // A well-formed reference: the fixed prefix and 32 lower-case hex digits.
  const std::string ref = "backend_credential_0123456789abcdef0123456789abcdef";
  const std::string url = "http://127.0.0.1:8080/v1";
  // A valid submission id of 32 characters; the same length in upper case is refused below.
  const std::string submission(32, 'a');
  // Builds an object with a single string member, letting the JSON library do the escaping.
  auto str = [](const std::string& key, const std::string& value) {
    return base::json::dump(base::json::OJson{{key, value}});
  };
  auto diag = [&](const std::string& id, const std::string& text) {
    return base::json::dump(DiagnosticsSendParams{id, text}.toJson());
  };
  struct Case {
    const char* name;
    ControlRequest req;
    std::string want;  // empty: valid; a trailing space means a prefix
  };
  ControlRequest v2 = request("state.get");
  v2.Version = 2;
  ControlRequest event = request("state.get");
  event.Type = "event";
  ControlRequest withToken = request("state.get");
  withToken.Token = "anything";
  // Absent, {} and null params all count as an empty object; a method that needs a value then
  // fails on that value's own rule, as pair without params does. Unlike frames, params give one
  // text for a second value and for malformed text after the first. Limits are tested on both
  // sides, such as an id of 80 and 81. A context size of 1000000 passes, 1000001 breaks the
  // sharing limit, and 1048577 breaks the config's own limit first. A credential of one letter and
  // 4096 spaces is refused, so size counts before trimming.
  const std::vector<Case> cases = {
      {"no params", request("state.get"), ""},
      {"empty object", request("provider.start", "{}"), ""},
      {"null params", request("app.update.prepare", "null"), ""},
      {"params with a key", request("state.get", R"({"a":1})"),
       "decode control params: json: unknown field \"a\""},
      {"array params", request("config.get", "[]"), "decode control params: "},
      {"number params", request("models.list", "1"), "decode control params: "},
      {"params second value", request("state.get", "{} {}"), "decode control params: trailing data"},
      {"params malformed tail", request("state.get", "{} ]"), "decode control params: trailing data"},
      {"version 2", v2, "unsupported control protocol version 2"},
      {"type event", event, "invalid control request type \"event\""},
      {"token plays no part", withToken, ""},
      {"id with spaces around", request("state.get", "", " ui-12 "), ""},
      {"id with inner space", request("state.get", "", "ui 12"), "control request id is invalid"},
      {"id with slash", request("state.get", "", "ui/12"), "control request id is invalid"},
      {"empty id", request("state.get", "", ""), "control request id is invalid"},
      {"id of 80", request("state.get", "", std::string(80, 'i')), ""},
      {"id of 81", request("state.get", "", std::string(81, 'i')), "control request id is invalid"},
      {"unknown method", request("state.delete"), "unsupported control method \"state.delete\""},
      {"pair", request("pair", str("code", " ABCD-1234 ")), ""},
      {"pair code of spaces", request("pair", str("code", "   ")), "pairing code is invalid"},
      {"pair without params", request("pair"), "pairing code is invalid"},
      {"pair code of 2048", request("pair", str("code", std::string(2048, 'c'))), ""},
      {"pair code of 2049", request("pair", str("code", std::string(2049, 'c'))), "pairing code is invalid"},
      {"config update", request("config.update", configParams(4, 5)), ""},
      {"config update from 0", request("config.update", configParams(0, 1)),
       "config update has an invalid revision transition"},
      {"config update skips", request("config.update", configParams(4, 6)),
       "config update has an invalid revision transition"},
      {"config update own checks", request("config.update", configParams(4, 5, 4096, "turbo")),
       "unsupported resource profile \"turbo\""},
      {"config update context of 1000000", request("config.update", configParams(1, 2, 1000000)), ""},
      {"config update context over the gateway's limit",
       request("config.update", configParams(1, 2, 1000001)),
       "context size must be at most 1000000 tokens to be shared"},
      {"config update context over the file's limit", request("config.update", configParams(1, 2, 1048577)),
       "service \"svc\" has an invalid context size"},
      {"config update unknown config key",
       request("config.update", R"({"expected_revision":1,"config":{"schema_version":2,"x":1}})"),
       "decode control params: json: unknown field \"x\""},
      {"model download", request("models.download", str("model_key", "qwen3-8b")), ""},
      {"model download key", request("models.download", str("model_key", "a b")), "model key is invalid"},
      {"diagnostics", request("diagnostics.send", diag(submission, "report\n")), ""},
      {"diagnostics upper-case id", request("diagnostics.send", diag(std::string(32, 'A'), "report")),
       "invalid diagnostic report"},
      {"diagnostics blank text", request("diagnostics.send", diag(submission, " \n ")),
       "invalid diagnostic report"},
      {"credential of 4096", request("backend.credential.set", str("value", std::string(4096, 'k'))), ""},
      {"credential of 4097 mostly spaces",
       request("backend.credential.set", str("value", "k" + std::string(4096, ' '))),
       "backend credential value is invalid"},
      {"credential of spaces", request("backend.credential.set", str("value", "  ")),
       "backend credential value is invalid"},
      {"discover without reference", request("backend.models.discover", discoverParams(url, "", 0)), ""},
      {"discover with reference and value",
       request("backend.models.discover", discoverParams(url, ref, 4096)), ""},
      {"discover bad reference before value size",
       request("backend.models.discover", discoverParams(url, "backend_credential_/", 5000)),
       "backend credential reference is invalid"},
      {"discover value too large", request("backend.models.discover", discoverParams(url, "", 4097)),
       "backend credential value is too large"},
      {"discover bad URL",
       request("backend.models.discover", discoverParams("https://example.com/v1", "", 0)),
       "backend URL: backend URL must use http"},
      {"delete credential", request("backend.credential.delete", str("credential_ref", ref)), ""},
      {"delete without reference", request("backend.credential.delete"),
       "backend credential reference is invalid"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = ValidateControlRequest(tc.req);
    if (tc.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else if (tc.want.back() == ' ') {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text().rfind(tc.want, 0), 0u) << st.error().text();
      // The message must go on after the prefix, so an error that lost its cause fails here.
      EXPECT_GT(st.error().text().size(), tc.want.size());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), tc.want);
    }
  }
}

}  // namespace
}  // namespace tovrel::provider
