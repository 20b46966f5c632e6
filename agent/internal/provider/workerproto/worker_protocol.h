// The worker pipes: JSON lines between the agent and one of its worker processes. The agent
// writes one bootstrap record, then run_request / cancel_request messages; the worker answers
// with one hello, then the response messages. Here: the two worker roles with their fixed words,
// the bootstrap and hello records, and the line reader and writer of both ends.
// Records are plain values; a LineReader is used by one thread at a time; writeLine is
// thread-safe, but callers serialise whole lines on one descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace tovrel::provider {

enum class WorkerKind { kManaged, kConnected };

// The fixed words of one worker role; the texts of both ends are built from them.
struct WorkerRole {
  WorkerKind kind;
  std::string_view environmentFlag;   // the variable that selects the role, set to "1"
  std::string_view securityLevel;     // "shielded" / "unshielded"
  std::string_view executionVariant;  // "native_managed" / "connected_endpoint"
  std::string_view name;              // "managed worker" / "connected worker"
  std::string_view bootstrapReadError;
  std::string_view versionMismatch;
  std::string_view refusedTypePrefix;  // followed by the type in quotes
  std::string_view failureMessage;     // of the request_failed a worker sends for a failed request
};

const WorkerRole& workerRole(WorkerKind kind);

// Largest line the agent writes to a worker: a run_request the gateway session accepted (the
// gateway's own message limit, with room for re-encoding).
inline constexpr size_t kMaxWorkerInputLineBytes = (size_t{48} << 20) + (size_t{1} << 20);
// Largest line a worker writes: a sealed chunk is about 88 KiB; a response_end carries the usage
// found in the last 1 MiB of the engine's answer.
inline constexpr size_t kMaxWorkerOutputLineBytes = size_t{4} << 20;

// The engine or endpoint that a worker serves; the config of the bootstrap record.
struct WorkerBackendConfig {
  std::string BackendURL;
  std::string BackendAPIKey;  // omitted when empty
  std::string BackendModel;
  std::vector<std::string> Capabilities;  // null when empty
  // Connected workers only (omitted when false): the agent has already probed the endpoint.
  bool CompatibilityVerified = false;
};

struct WorkerBootstrap {
  int64_t ProtocolVersion = 2;
  WorkerBackendConfig Config;

  // Compact JSON text; compatibility_verified is part of the connected record only.
  std::string Encode(WorkerKind kind) const;
  // Lenient: undefined keys are ignored, a value of the wrong type is refused.
  static base::Result<WorkerBootstrap> Decode(std::string_view text);
};

struct WorkerHello {
  int64_t ProtocolVersion = 2;
  std::string SecurityLevel;
  std::string ExecutionVariant;
  std::string PublicKey;  // bytes: the 65-byte uncompressed P-256 point

  std::string Encode() const;
  static base::Result<WorkerHello> Decode(std::string_view text);
};

// Reads lines (without their line feed) from a descriptor into one reused buffer. Empty lines
// are skipped. Every wait is a poll on the descriptor and the context together. The buffer grows
// with a long line; releaseLast gives that memory back.
class LineReader {
 public:
  LineReader(int fd, size_t maxLineBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, valid until the next call. A non-blocking descriptor is read before it is
  // polled, so that a busy stream costs one call per read. Fails with "EOF" at the end of the stream,
  // "unexpected EOF" inside a line, "line exceeds <max> bytes", "read: <cause>" or the
  // context's error.
  base::Result<std::string_view> readLine(const base::Context& ctx);
  // The same without waiting, on a descriptor set non-blocking: nothing while the descriptor has
  // no further bytes for now.
  base::Result<std::optional<std::string_view>> tryReadLine();
  // Overwrites the bytes of the line that readLine returned last (it held a secret).
  void wipeLast();
  // The line returned last is no longer used: a buffer that grew beyond kKeptBytes is given back,
  // the bytes read after the line kept in one of their size.
  void releaseLast();

  // The buffer's size that releaseLast keeps.
  static constexpr size_t kKeptBytes = size_t{1} << 20;

 private:
  // ctx null: returns nothing instead of waiting.
  base::Result<std::optional<std::string_view>> next(const base::Context* ctx);

  // Grows the buffer (by reallocation, without filling it) to at least size bytes.
  void resize(size_t size);

  struct Free {
    void operator()(char* p) const;
  };

  int fd_;
  bool nonBlocking_;
  size_t max_;
  std::unique_ptr<char, Free> buf_;
  size_t size_ = 0;     // of buf_
  size_t written_ = 0;  // bytes of buf_ that reads reached, wiped at the end
  size_t start_ = 0;    // first byte not yet returned
  size_t end_ = 0;      // end of the bytes read
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  size_t lastBegin_ = 0, lastEnd_ = 0;
};

// Writes text and a line feed with one writev (continued after a short write). A non-blocking
// descriptor waits with poll for room, and gives up with stop's error when stop ends first.
// Failures: "write: <cause>".
base::Status writeLine(int fd, std::string_view text, const base::Context& stop);

}  // namespace tovrel::provider
