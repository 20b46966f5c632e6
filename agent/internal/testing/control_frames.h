// For tests and benchmarks: whole control frames read and written on a stream descriptor with
// blocking waits, through the protocol's frame codec. Frame reads and writes on one descriptor
// must not interleave.
#pragma once

#include <concepts>
#include <optional>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"
#include "agent/internal/provider/controlproto/control_protocol.h"

namespace tovrel::testing {

// The records a frame holds.
template <class R>
concept ControlFrameRecord = std::same_as<R, provider::ControlRequest> ||
    std::same_as<R, provider::ControlResponse> || std::same_as<R, provider::ControlEvent>;

// Reads one frame (4-byte big-endian length N, then N bytes of JSON) from a stream descriptor and
// decodes it. A length of 0 or above 1 MiB fails with "invalid control frame size %d" before the
// body is read. The stream's end fails with "EOF" (nothing read) or "unexpected EOF" (inside the
// length or body). Waits end with ctx's error when ctx ends, or with "read: i/o timeout" at the
// deadline. The descriptor may be blocking; it is polled before every read.
template <ControlFrameRecord R>
base::Status ReadControlFrame(const base::Context& ctx, int fd, R& out,
                              std::optional<base::Clock::time_point> deadline = std::nullopt);

// Encodes the value compactly and writes it as one frame (length, then body). A body of more than
// 1 MiB fails with "invalid control frame size %d" and nothing is written. Waits end with ctx's
// error or "write: i/o timeout" at the deadline. On a socket it never raises SIGPIPE; other
// descriptors should be non-blocking for the deadline to hold.
base::Status WriteControlFrame(const base::Context& ctx, int fd, const base::json::OJson& value,
                               std::optional<base::Clock::time_point> deadline = std::nullopt);
template <ControlFrameRecord R>
base::Status WriteControlFrame(const base::Context& ctx, int fd, const R& value,
                               std::optional<base::Clock::time_point> deadline = std::nullopt);

}  // namespace tovrel::testing
