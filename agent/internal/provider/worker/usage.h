// The token usage of an engine answer: the bounded tail of the answer kept while it streams by,
// and the extraction of the usage from that tail (an OpenAI `usage` member, or the engine's
// `timings` report), for a JSON answer or for server-sent events.
// A TailBuffer belongs to one request and is not shared; the functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/json.h"
#include "agent/internal/provider/worker/buffer_pool.h"

namespace tovrel::provider {

// The tail the executors keep of every answer.
inline constexpr size_t kUsageTailBytes = size_t{1024} * 1024;

// Keeps the last `limit` bytes of everything written, in one pooled buffer of the limit's size
// (taken at the first write) that wraps around. The bytes it held are wiped before it goes back.
class TailBuffer {
 public:
  explicit TailBuffer(size_t limit);
  ~TailBuffer();
  TailBuffer(const TailBuffer&) = delete;
  TailBuffer& operator=(const TailBuffer&) = delete;

  void Write(std::string_view piece);
  // A fresh copy of the kept bytes, oldest first (the caller wipes it).
  std::string Bytes() const;
  // The kept bytes, oldest first, put in order in the buffer itself (no copy); valid until the
  // next Write or Clear.
  std::string_view View();
  size_t size() const { return size_; }
  // Overwrites the kept bytes with zeros and releases them.
  void Clear();

 private:
  size_t limit_;
  PooledBuffer data_;  // limit_ bytes once written to
  size_t start_ = 0;   // index of the oldest byte
  size_t size_ = 0;
};

inline TailBuffer newTailBuffer(size_t limit) { return TailBuffer(limit); }

// The usage of one whole JSON document: its `usage` member as the document has it (keys in
// their order) unless absent or null, else one built from `timings` {prompt_n, predicted_n}
// when either is not zero: {"completion_tokens","prompt_tokens","total_tokens"}. Nothing when
// the bytes are not such a document (not JSON, a member of the wrong type, a fractional count).
std::optional<base::json::OJson> usageFromJSON(std::string_view bytes);

// The usage in the tail of an answer: for a content type holding "text/event-stream" the last
// "data:" line that yields one (lines walked from the end, "[DONE]" skipped), otherwise the
// whole tail as one JSON document.
std::optional<base::json::OJson> extractBackendUsage(std::string_view tail, std::string_view contentType);

}  // namespace tovrel::provider
