/*
 * Walks the received bytes through three states, the HTTP head, a frame header and its payload,
 * and keeps the state in members so that a header may be split across calls. Each finished header
 * is checked against the limit, and a refusal is final.
 */
#include "agent/internal/provider/gateway/frame_watch.h"

#include <algorithm>

#include "agent/internal/provider/gateway/websocket_conn.h"

namespace tovrel::provider {

namespace {

// The size of the frame header that begins with these two bytes.
size_t headerSize(const std::array<unsigned char, 14>& header) {
  const unsigned len = header[1] & 0x7fu;
  const size_t extended = len == 126 ? 2 : len == 127 ? 8 : 0;
  return 2 + extended + ((header[1] & 0x80u) != 0 ? 4 : 0);
}

}  // namespace

size_t FrameWatch::see(const unsigned char* data, size_t size) {
  if (refusal_) return 0;
  const uint64_t start = position_;
  for (size_t i = 0; i < size;) {
    if (inHead_) {
      headEnd_ = (headEnd_ << 8) | data[i++];
      ++position_;
      inHead_ = (headEnd_ & 0xffffffffu) != 0x0d0a0d0au;
    } else if (remaining_ > 0) {
      const uint64_t skip = std::min<uint64_t>(remaining_, size - i);
      remaining_ -= skip;
      i += static_cast<size_t>(skip);
      position_ += skip;
    } else {
      if (headerBytes_ == 0) headerAt_ = position_;
      header_[headerBytes_++] = data[i++];
      ++position_;
      // Two bytes must be in before headerSize looks at the second, as header_ still holds the
      // previous frame's header until then.
      if (headerBytes_ >= 2 && headerBytes_ == headerSize(header_)) endHeader();
      // With start at 100 and the header at 130, 30 bytes pass; a header begun in an earlier call
      // gives 0.
      if (refusal_) return static_cast<size_t>(headerAt_ > start ? headerAt_ - start : 0);
    }
  }
  return size;
}

void FrameWatch::endHeader() {
  uint64_t length = header_[1] & 0x7fu;
  if (length == 126) {
    length = (uint64_t{header_[2]} << 8) | header_[3];
  } else if (length == 127) {
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = (length << 8) | header_[i];
    // A 64-bit length must leave its most significant bit clear.
    if ((length >> 63) != 0) {
      refusal_ = Refusal{kCloseProtocolError, "invalid frame length"};
      return;
    }
  }
  const unsigned opcode = header_[0] & 0x0fu;
  if (opcode == 0x1 || opcode == 0x2) message_ = 0;  // a new message; 0x0 continues it
  if (opcode <= 0x2) {
    // With a limit of 100 and 60 bytes so far, 40 more fit and 41 do not. Subtracting avoids an
    // overflow of message_ + length, and the min keeps the difference from wrapping below zero.
    if (limit_ > 0 && length > limit_ - std::min<uint64_t>(message_, limit_)) {
      refusal_ = Refusal{kCloseMessageTooBig, "read limited at " + std::to_string(limit_ + 1) + " bytes"};
      return;
    }
    message_ += length;
  }
  // Set for control frames as well, whose payload is skipped but not counted towards the message.
  remaining_ = length;
  headerBytes_ = 0;
}

}  // namespace tovrel::provider
