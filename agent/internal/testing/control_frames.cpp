/*
 * Carries control frames over a descriptor in steps that each wait in waitReady first, so that the
 * context and the deadline are looked at before every read or write attempt. Reading gathers
 * pieces in a ControlFrameDecoder until the body is complete and then decodes it into a record.
 * Writing turns a record into JSON, the JSON into a whole frame, and sends that in as many pieces
 * as the descriptor takes. A `socket` flag, kept for one frame, starts true and is cleared by the
 * first ENOTSOCK.
 */
#include "agent/internal/testing/control_frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace tovrel::testing {

using base::Error;
using base::fail;
using base::Status;
using base::json::OJson;
using provider::ControlFrameDecoder;

namespace {

using Deadline = std::optional<base::Clock::time_point>;

// Waits until fd is ready for `events`, ctx ends or the deadline passes. Readiness includes error
// and hang-up conditions, which the following read or write then reports.
Status waitReady(const base::Context& ctx, int fd, short events, const Deadline& deadline, const char* op) {
  // Each pass starts from scratch, so a signal or an expired poll needs no handling of its own:
  // the remaining time is computed anew. An ended context is reported ahead of a passed deadline.
  for (;;) {
    if (ctx.done()) return fail(ctx.errOrCanceled());
    int timeoutMs = -1;
    if (deadline) {
      auto now = base::Clock::now();
      if (now >= *deadline) return fail(std::string(op) + ": i/o timeout");
      // Rounded up because 0.4 ms cut down to 0 would make poll return at once and the loop spin
      // until the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    // The context's descriptor is polled too, so that its end wakes a wait that has no timeout.
    pollfd fds[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("poll", "", errno));
    }
    if (fds[1].revents != 0) continue;  // the context ended: reported at the top
    if (fds[0].revents != 0) return {};
  }
}

// One read or write attempt that never blocks on a socket; other descriptors fall back to
// read/write after a poll said they are ready. Returns -1 with errno set on failure.
ssize_t readOnce(int fd, char* buf, size_t n, bool& socket) {
  // On ENOTSOCK the same call goes on to read(), and the cleared flag spares later calls the
  // failing recv.
  if (socket) {
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r >= 0 || errno != ENOTSOCK) return r;
    socket = false;
  }
  return ::read(fd, buf, n);
}

ssize_t writeOnce(int fd, const char* buf, size_t n, bool& socket) {
  if (socket) {
    ssize_t r = ::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0 || errno != ENOTSOCK) return r;
    socket = false;
  }
  return ::write(fd, buf, n);
}

// A failure part way leaves the start of a frame on the stream, so no further frame can follow on
// that descriptor.
Status writeFull(const base::Context& ctx, int fd, std::string_view data, const Deadline& deadline,
                 bool& socket) {
  size_t put = 0;
  while (put < data.size()) {
    TOVREL_TRYV(waitReady(ctx, fd, POLLOUT, deadline, "write"));
    ssize_t r = writeOnce(fd, data.data() + put, data.size() - put, socket);
    if (r < 0) {
      // Readiness may be gone by the time of the attempt; going round waits again under the same
      // deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(Error::fromErrno("write", "", errno));
    }
    put += static_cast<size_t>(r);
  }
  return {};
}

base::Result<std::string> readFrameBody(const base::Context& ctx, int fd, const Deadline& deadline) {
  bool socket = true;
  ControlFrameDecoder decoder;
  char piece[64 * 1024];
  while (!decoder.complete()) {
    // Asking for no more than the decoder wants leaves the next frame's bytes in the descriptor.
    // If it wants 100000 bytes, this pass asks for 65536.
    const size_t want = std::min(sizeof piece, decoder.wanted());
    TOVREL_TRYV(waitReady(ctx, fd, POLLIN, deadline, "read"));
    ssize_t r = readOnce(fd, piece, want, socket);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(Error::fromErrno("read", "", errno));
    }
    // As reading the length field and then the body each whole would say.
    if (r == 0) return fail(decoder.partEmpty() ? "EOF" : "unexpected EOF");
    TOVREL_TRYV(decoder.feed(std::string_view(piece, static_cast<size_t>(r))));
  }
  return decoder.take();
}

}  // namespace

template <ControlFrameRecord R>
Status ReadControlFrame(const base::Context& ctx, int fd, R& out, Deadline deadline) {
  // `out` is untouched when reading fails, as decoding starts only with the whole body in hand.
  const std::string body = TOVREL_TRY(readFrameBody(ctx, fd, deadline));
  return provider::decodeControlFrame(body, out);
}
// The template's body is visible only here, so a record newly admitted by ControlFrameRecord needs
// its own instantiation to link.
template Status ReadControlFrame(const base::Context&, int, provider::ControlRequest&, Deadline);
template Status ReadControlFrame(const base::Context&, int, provider::ControlResponse&, Deadline);
template Status ReadControlFrame(const base::Context&, int, provider::ControlEvent&, Deadline);

Status WriteControlFrame(const base::Context& ctx, int fd, const OJson& value, Deadline deadline) {
  // The frame is built in full before the first write, so an encoding error leaves the stream as
  // it was.
  const std::string frame = TOVREL_TRY(provider::encodeControlFrame(base::json::dump(value)));
  bool socket = true;
  return writeFull(ctx, fd, frame, deadline, socket);
}

template <ControlFrameRecord R>
Status WriteControlFrame(const base::Context& ctx, int fd, const R& value, Deadline deadline) {
  const OJson encoded = TOVREL_TRY(value.toJson());
  return WriteControlFrame(ctx, fd, encoded, deadline);
}
template Status WriteControlFrame(const base::Context&, int, const provider::ControlRequest&, Deadline);
template Status WriteControlFrame(const base::Context&, int, const provider::ControlResponse&, Deadline);
template Status WriteControlFrame(const base::Context&, int, const provider::ControlEvent&, Deadline);

}  // namespace tovrel::testing
