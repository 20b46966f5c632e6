/*
 * Feeds a handshake head and hand-built frames to a FrameWatch, once whole and once byte by byte,
 * and checks how many bytes pass and which refusal results. The table covers lengths at and over
 * the limit, wide length fields, masking, fragmented messages and control frames between
 * fragments.
 */
#include "agent/internal/provider/gateway/frame_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/internal/provider/gateway/websocket_conn.h"

namespace tovrel::provider {
namespace {

// The line end after the status line must not be taken for the end of the head; only the blank
// line is.
const std::string kHead = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";

// A frame header with the shortest length field for the length (or the given width: 7, 16 or 64
// bits), masked or not, and `payload` bytes of its payload.
std::string frame(uint8_t first, uint64_t length, size_t payload = 0, bool masked = false, int width = 0) {
  // A length of 125 takes the 7-bit field, 126 and 65535 the 16-bit one, and 65536 the 64-bit one.
  // Passing a width puts a short length into a wider field.
  if (width == 0) width = length < 126 ? 7 : length <= 0xffff ? 16 : 64;
  const uint8_t mask = masked ? 0x80 : 0x00;
  std::string out(1, static_cast<char>(first));
  if (width == 7) {
    out += static_cast<char>(mask | length);
  } else if (width == 16) {
    out += static_cast<char>(mask | 126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  } else {
    out += static_cast<char>(mask | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
  // The key adds 4 bytes to the header; the payload is left unmasked because the watch skips it
  // without looking at its content.
  if (masked) out += std::string("\x01\x02\x03\x04", 4);
  // The payload is separate from the announced length, so a header can announce 2^40 bytes with
  // none following.
  return out + std::string(payload, 'a');
}

struct Case {
  const char* name;
  size_t limit;
  std::string frames;   // after the HTTP head
  size_t passedFrames;  // of the frames' bytes, those before a refused header (all without one)
  int code;             // 0: nothing refused
  std::string reason;
};

TEST(FrameWatchTest, RefusesHeadersAsTheyArrive) {
  const std::string text7 = frame(0x81, 100, 100);
  const std::string text16 = frame(0x81, 300, 300);
  const std::string fragment = frame(0x01, 60, 60);
  // The passed counts include headers: 4 + 5 = 9 for the short 16-bit case, 10 + 3 = 13 for the
  // 64-bit one and 2 + 4 + 10 = 16 for the first masked frame. Continuations add up: 60 + 40
  // reaches the limit of 100, 60 + 41 is refused.
  const Case cases[] = {
      {"7-bit length at the limit", 100, text7, text7.size(), 0, ""},
      {"7-bit length over the limit", 99, text7, 0, kCloseMessageTooBig, "read limited at 100 bytes"},
      {"16-bit length at the limit", 300, text16, text16.size(), 0, ""},
      {"16-bit length over the limit", 299, text16, 0, kCloseMessageTooBig, "read limited at 300 bytes"},
      {"16-bit field, short length", 10, frame(0x81, 5, 5, false, 16), 9, 0, ""},
      {"64-bit length over the limit", 1 << 20, frame(0x81, uint64_t{1} << 32), 0, kCloseMessageTooBig,
       "read limited at 1048577 bytes"},
      {"64-bit field, short length", 10, frame(0x82, 3, 3, false, 64), 13, 0, ""},
      {"64-bit length with its top bit", 0, frame(0x81, uint64_t{1} << 63), 0, kCloseProtocolError,
       "invalid frame length"},
      {"top bit refused before the limit", 5, frame(0x81, ~uint64_t{0}), 0, kCloseProtocolError,
       "invalid frame length"},
      {"masked headers", 99, frame(0x81, 10, 10, true) + frame(0x81, 100, 0, true), 16, kCloseMessageTooBig,
       "read limited at 100 bytes"},
      {"no limit", 0, frame(0x81, uint64_t{1} << 40), 10, 0, ""},
      {"continuation over the limit", 100, fragment + frame(0x80, 41, 41), fragment.size(),
       kCloseMessageTooBig, "read limited at 101 bytes"},
      {"continuation up to the limit", 100, fragment + frame(0x80, 40, 40), fragment.size() + 42, 0, ""},
      {"a new message starts from zero", 100, frame(0x81, 80, 80) + frame(0x81, 80, 80), 164, 0, ""},
      {"control frames between fragments count for nothing", 100,
       fragment + frame(0x89, 50, 50) + frame(0x80, 40, 40), fragment.size() + 52 + 42, 0, ""},
      {"refused after whole frames", 100, text7 + frame(0x81, 101), text7.size(), kCloseMessageTooBig,
       "read limited at 101 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = kHead + c.frames;
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
    // All at once, and a byte at a time (where the bytes of a refused header before its last
    // have passed already).
    for (const size_t piece : {stream.size(), size_t{1}}) {
      SCOPED_TRACE(piece);
      // Made anew for each piece size, as a refusal stays and would make see return 0 from the
      // start.
      FrameWatch watch;
      watch.setLimit(c.limit);
      size_t passed = 0;
      for (size_t at = 0; at < stream.size(); at += piece) {
        passed += watch.see(bytes + at, std::min(piece, stream.size() - at));
      }
      // Byte by byte the count can be higher: with limit 99, the first of text7's two header bytes
      // passes before the second completes the header and gets it refused.
      if (piece > 1 || c.code == 0) {
        EXPECT_EQ(passed, kHead.size() + c.passedFrames);
      }
      if (c.code == 0) {
        EXPECT_FALSE(watch.refusal());
      } else {
        // Must stop the test on failure, since the next checks dereference the refusal.
        ASSERT_TRUE(watch.refusal());
        EXPECT_EQ(watch.refusal()->code, c.code);
        EXPECT_EQ(watch.refusal()->reason, c.reason);
      }
    }
  }
}

}  // namespace
}  // namespace tovrel::provider
