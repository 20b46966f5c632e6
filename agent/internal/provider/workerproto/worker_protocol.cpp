/*
 * Moves JSON records over a pipe descriptor, one per line, and turns the bootstrap and hello
 * records into text and back. Encoded text goes out through writeLine, which adds the line feed;
 * LineReader cuts incoming bytes at line feeds and returns views into its own buffer, which the
 * Decode functions can take. What a caller needs from a view must be taken before the next read or
 * releaseLast, since both may move or free the bytes. Blocking waits share one poll helper that
 * watches a context beside the descriptor.
 */
#include "agent/internal/provider/workerproto/worker_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/text.h"
#include "agent/internal/protocol/vocabulary.h"

namespace tovrel::provider {

using base::json::Json;
using base::json::ObjectReader;
using base::json::OJson;
using base::json::Unknown;

// The values follow the order of WorkerRole's fields; all but the first are string views, so two
// swapped texts would still compile. Both objects are static, so the returned reference may be
// kept.
const WorkerRole& workerRole(WorkerKind kind) {
  static const WorkerRole managed{
      WorkerKind::kManaged,
      "TOVREL_MANAGED_WORKER_PROCESS",
      protocol::kSecurityShielded,
      protocol::kVariantNativeManaged,
      "managed worker",
      "read worker bootstrap",
      "worker protocol version mismatch",
      "worker received unsupported message type ",
      "shielded worker could not complete the request",
  };
  static const WorkerRole connected{
      WorkerKind::kConnected,
      "TOVREL_CONNECTED_WORKER_PROCESS",
      protocol::kSecurityUnshielded,
      protocol::kVariantConnectedEndpoint,
      "connected worker",
      "read connected worker bootstrap",
      "connected worker protocol version mismatch",
      "connected worker received disallowed message type ",
      "connected backend could not complete the request",
  };
  return kind == WorkerKind::kManaged ? managed : connected;
}

// ---- records ----

std::string WorkerBootstrap::Encode(WorkerKind kind) const {
  OJson config = OJson::object();
  config["backend_url"] = Config.BackendURL;
  base::json::putOmitEmpty(config, "backend_api_key", Config.BackendAPIKey);
  config["backend_model"] = Config.BackendModel;
  config["capabilities"] = Config.Capabilities.empty() ? OJson(nullptr) : OJson(Config.Capabilities);
  if (kind == WorkerKind::kConnected)
    base::json::putOmitEmpty(config, "compatibility_verified", Config.CompatibilityVerified);
  OJson o = OJson::object();
  o["protocol_version"] = ProtocolVersion;
  o["config"] = std::move(config);
  std::string text = base::json::dump(o);
  // The tree holds its own copy of the API key, wiped once the text is built. The returned text
  // still contains the key and is the caller's to wipe.
  OJson& written = o["config"];
  // An empty key was never put in, and get_ref on a missing entry would throw.
  if (written.contains("backend_api_key"))
    base::secureZero(written["backend_api_key"].get_ref<std::string&>());
  return text;
}

base::Result<WorkerBootstrap> WorkerBootstrap::Decode(std::string_view text) {
  Json v = TOVREL_TRY(base::json::parse(text));
  WorkerBootstrap out;
  // Replaces the default of 2, so that a record without protocol_version is not taken for version
  // 2.
  out.ProtocolVersion = 0;
  ObjectReader reader(v, Unknown::kIgnore, "workerBootstrap");
  reader.field("protocol_version", out.ProtocolVersion)
      .nested("config", [&out](const Json& c) -> base::Status {
        ObjectReader config(c, Unknown::kIgnore, "workerProcessConfig");
        config.field("backend_url", out.Config.BackendURL)
            .field("backend_api_key", out.Config.BackendAPIKey)
            .field("backend_model", out.Config.BackendModel)
            .field("capabilities", out.Config.Capabilities)
            .field("compatibility_verified", out.Config.CompatibilityVerified);
        return config.finish();
      });
  // The result is kept instead of returned at once, so that the key in the parsed tree is wiped on
  // the failure path too.
  auto finished = reader.finish();
  // The input may have any shape here, even after a failed read, so each level is checked before
  // get_ref, which throws on a wrong type.
  if (v.is_object() && v.contains("config") && v["config"].contains("backend_api_key") &&
      v["config"]["backend_api_key"].is_string()) {
    base::secureZero(v["config"]["backend_api_key"].get_ref<std::string&>());
  }
  if (!finished) return std::unexpected(finished.error());
  return out;
}

std::string WorkerHello::Encode() const {
  OJson o = OJson::object();
  o["protocol_version"] = ProtocolVersion;
  o["security_level"] = SecurityLevel;
  o["execution_variant"] = ExecutionVariant;
  o["public_key"] = PublicKey.empty() ? OJson(nullptr) : OJson(base::base64Encode(PublicKey));
  return base::json::dump(o);
}

base::Result<WorkerHello> WorkerHello::Decode(std::string_view text) {
  Json v = TOVREL_TRY(base::json::parse(text));
  WorkerHello out;
  out.ProtocolVersion = 0;
  ObjectReader reader(v, Unknown::kIgnore, "workerHello");
  reader.field("protocol_version", out.ProtocolVersion)
      .field("security_level", out.SecurityLevel)
      .field("execution_variant", out.ExecutionVariant)
      .nested("public_key", [&out](const Json& k) -> base::Status {
        // Encode writes an empty key as null, so null reads back as an empty PublicKey.
        if (k.is_null()) return {};
        if (!k.is_string()) {
          return base::fail("json: cannot unmarshal " + base::json::typeWord(k) +
                            " into field \"public_key\" of type []uint8");
        }
        auto decoded = base::base64Decode(k.get_ref<const std::string&>());
        if (!decoded) return base::fail("json: illegal base64 data in field \"public_key\"");
        out.PublicKey = std::move(*decoded);
        return {};
      });
  TOVREL_TRYV(reader.finish());
  return out;
}

// ---- lines ----

namespace {

// A worker's pipe holds up to 1 MiB: one read takes several lines of a fast answer.
constexpr size_t kReadChunk = size_t{256} * 1024;

// Waits until fd is ready for events or ctx ends; fails with the context's error.
base::Status waitReady(int fd, short events, const base::Context& ctx) {
  pollfd fds[2] = {{fd, events, 0}, {ctx.fd(), POLLIN, 0}};
  for (;;) {
    if (ctx.done()) return std::unexpected(ctx.errOrCanceled());
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno("poll", "", errno));
    // The context is looked at first: when both are ready, its error wins. Any event on fd counts
    // as ready, hang-up and error included, so that the following read or write reports the cause.
    if (fds[1].revents != 0) return std::unexpected(ctx.errOrCanceled());
    if (fds[0].revents != 0) return {};
  }
}

}  // namespace

// The blocking mode is read once. Clearing O_NONBLOCK later would let readLine block in read
// without watching its context. The descriptor stays the caller's and is not closed here.
LineReader::LineReader(int fd, size_t maxLineBytes)
    : fd_(fd), nonBlocking_((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0), max_(maxLineBytes) {}

void LineReader::Free::operator()(char* p) const { std::free(p); }

LineReader::~LineReader() {
  if (buf_) base::secureZero(buf_.get(), written_);
}

void LineReader::wipeLast() {
  if (lastEnd_ > lastBegin_) base::secureZero(buf_.get() + lastBegin_, lastEnd_ - lastBegin_);
  lastBegin_ = lastEnd_ = 0;
}

// After a 3 MiB line with 10 unread bytes behind it, the new buffer has 256 KiB + 10 bytes and
// those 10 move to its front. scanned_ stays valid because it counts from start_.
void LineReader::releaseLast() {
  lastBegin_ = lastEnd_ = 0;
  if (size_ <= kKeptBytes) return;
  const size_t rest = end_ - start_;
  std::unique_ptr<char, Free> kept(static_cast<char*>(std::malloc(rest + kReadChunk)));
  if (!kept) return;  // the large buffer stays
  if (rest > 0) std::memcpy(kept.get(), buf_.get() + start_, rest);
  buf_ = std::move(kept);
  size_ = rest + kReadChunk;
  written_ = rest;
  start_ = 0;
  end_ = rest;
}

void LineReader::resize(size_t size) {
  // Grown in place where the allocator can (a large buffer is remapped, not copied), and never
  // filled: only the pages a read reaches are used.
  void* grown = std::realloc(buf_.get(), size);
  // A failed realloc leaves the old block intact and still owned by buf_.
  if (grown == nullptr) throw std::bad_alloc();
  (void)buf_.release();
  // realloc has already disposed of the old pointer, hence the release before this; reset alone
  // would free it twice.
  buf_.reset(static_cast<char*>(grown));
  size_ = size;
}

base::Result<std::string_view> LineReader::readLine(const base::Context& ctx) {
  // next returns nothing only for a null context, so the value is present here.
  std::optional<std::string_view> line = TOVREL_TRY(next(&ctx));
  return *line;
}

base::Result<std::optional<std::string_view>> LineReader::tryReadLine() { return next(nullptr); }

base::Result<std::optional<std::string_view>> LineReader::next(const base::Context* ctx) {
  for (;;) {
    // A complete line in the buffer?
    const size_t unscanned = end_ - start_ - scanned_;
    const void* nl = unscanned > 0 ? std::memchr(buf_.get() + start_ + scanned_, '\n', unscanned) : nullptr;
    if (nl != nullptr) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
      size_t begin = start_;
      // Moved before the length check, so a complete line that is too long is dropped and the next
      // call continues behind it. With "ab\ncd" from 0, at is 2, the view covers "ab" and start_
      // becomes 3.
      start_ = at + 1;
      scanned_ = 0;
      if (at == begin) continue;  // empty line
      if (at - begin > max_) return base::fail("line exceeds " + std::to_string(max_) + " bytes");
      lastBegin_ = begin;
      lastEnd_ = at;
      return std::string_view(buf_.get() + begin, at - begin);
    }
    // Remembered across reads and calls, so a long line arriving in pieces is searched once, not
    // from its start each time.
    scanned_ = end_ - start_;
    if (scanned_ > max_) return base::fail("line exceeds " + std::to_string(max_) + " bytes");

    // Make room: move the partial line to the front, then grow when the buffer is full.
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      // The old offsets now point at other bytes; a later wipeLast would destroy unread input.
      lastBegin_ = lastEnd_ = 0;
    }
    if (size_ - end_ < kReadChunk / 2) {
      size_t want = std::max(size_ * 2, end_ + kReadChunk);
      // The cap still leaves space: the partial line is at most max_ bytes, so at least kReadChunk
      // + 1 bytes stay free. A read of length zero would return 0 and pass for the end of the
      // stream.
      want = std::min(want, max_ + 1 + kReadChunk);
      if (want > size_) resize(want);
    }

    if (ctx == nullptr) {
      // Never waits: the descriptor is non-blocking.
    } else if (nonBlocking_) {
      // A stream that always has data never reaches the poll, so the context is checked before
      // each read.
      if (ctx->done()) return std::unexpected(ctx->errOrCanceled());
    } else {
      TOVREL_TRYV(waitReady(fd_, POLLIN, *ctx));
    }
    ssize_t n = ::read(fd_, buf_.get() + end_, size_ - end_);
    if (n < 0) {
      // A partial line stays in the buffer and the next call completes it.
      if (errno == EAGAIN && ctx == nullptr) return std::nullopt;
      if (errno == EAGAIN && nonBlocking_) {
        TOVREL_TRYV(waitReady(fd_, POLLIN, *ctx));
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::fail(base::Error::fromErrno("read", "", errno));
    }
    if (n == 0) return base::fail(end_ == start_ ? "EOF" : "unexpected EOF");
    end_ += static_cast<size_t>(n);
    // A high-water mark: moving or consuming lines lowers end_, but old bytes remain behind it for
    // the destructor to wipe.
    written_ = std::max(written_, end_);
  }
}

// stop is consulted only when the descriptor has no room. A failure may leave part of the line
// written, and a later line on the same descriptor would be joined to it.
base::Status writeLine(int fd, std::string_view text, const base::Context& stop) {
  static const char kNewline = '\n';
  size_t done = 0;
  const size_t total = text.size() + 1;
  while (done < total) {
    iovec iov[2];
    int count = 0;
    // With 10 bytes of text, total is 11: after a short write of 4, the next call offers 6 bytes
    // and the line feed; at 10, only the line feed is left.
    if (done < text.size()) {
      iov[count++] = {const_cast<char*>(text.data() + done), text.size() - done};
      iov[count++] = {const_cast<char*>(&kNewline), 1};
    } else {
      iov[count++] = {const_cast<char*>(&kNewline), 1};
    }
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        TOVREL_TRYV(waitReady(fd, POLLOUT, stop));
        continue;
      }
      return base::fail(base::Error::fromErrno("write", "", errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tovrel::provider
