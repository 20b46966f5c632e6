/*
 * Keeps the last bytes of a stream in a ring of bounded size and finds token usage in the tail of
 * an answer. The ring grows by doubling until it reaches its limit and only then wraps, which lets
 * growing copy from the front. The extraction takes the tail as one JSON document or, for an event
 * stream, tries its data lines from the last to the first. Both ways end in the same parser, which
 * prefers the reported usage and otherwise builds one from the timings counts.
 */
#include "agent/internal/provider/engine/usage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/engine/engine_server.h"

namespace tovrel::provider {

namespace es = engineserver;
using base::json::OJson;

namespace {

constexpr size_t kInitialTailCapacity = 64 * 1024;
// Deeper documents are refused, as a JSON decoder with a nesting limit would.
constexpr size_t kMaxUsageDepth = 10000;

// Brackets inside strings do not count, and malformed text can pass here because the parser
// rejects it later. A depth of 10000 passes, 10001 does not.
bool tooDeep(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // An escaped quote must not end the string, so the character after a backslash is skipped.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxUsageDepth) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// A timings count: absent or null is 0; an integer that fits int64; anything else refuses the
// document.
bool readCount(const OJson& timings, std::string_view key, int64_t& out) {
  auto it = timings.find(key);
  if (it == timings.end() || it->is_null()) return true;
  // Tested first because is_number_integer also holds for unsigned values, and reading
  // 9223372036854775808 as int64 would turn it negative.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

}  // namespace

tailBuffer::tailBuffer(size_t limit) : limit_(limit) {}

tailBuffer::~tailBuffer() { Clear(); }

void tailBuffer::grow(size_t needed) {
  // With a limit of 100000, a need of 70000 starts at 65536, and the doubled 131072 is capped at
  // 100000. The need must not exceed limit_, or the loop would never end.
  size_t capacity = std::max(capacity_, std::min(limit_, kInitialTailCapacity));
  while (capacity < needed) capacity = std::min(limit_, capacity * 2);
  if (capacity == capacity_) return;
  auto fresh = std::make_unique<char[]>(capacity);
  // Only called while the buffer has not wrapped: the bytes sit at the front.
  if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
  // The old block is wiped before it is freed, so its bytes do not linger in released memory.
  if (data_) base::secureZero(data_.get(), capacity_);
  data_ = std::move(fresh);
  capacity_ = capacity;
  start_ = 0;
}

void tailBuffer::Write(std::string_view piece) {
  if (limit_ == 0 || piece.empty()) return;
  if (piece.size() >= limit_) piece = piece.substr(piece.size() - limit_);
  if (size_ + piece.size() > capacity_ && capacity_ < limit_) grow(std::min(limit_, size_ + piece.size()));
  // From here the buffer holds size_ + piece.size() bytes, or it is full at the limit and the
  // oldest bytes are overwritten.
  size_t end = (start_ + size_) % capacity_;
  // With capacity 8, start_ 0 and 6 bytes held, a piece of 5 puts 2 bytes at offset 6 and 3 at the
  // front; the total of 11 then moves start_ to 3 and sets size_ to 8.
  const size_t first = std::min(piece.size(), capacity_ - end);
  std::memcpy(data_.get() + end, piece.data(), first);
  std::memcpy(data_.get(), piece.data() + first, piece.size() - first);
  const size_t total = size_ + piece.size();
  if (total > capacity_) {
    start_ = (start_ + (total - capacity_)) % capacity_;
    size_ = capacity_;
  } else {
    size_ = total;
  }
}

std::string tailBuffer::Bytes() const {
  std::string out;
  if (size_ == 0) return out;
  out.resize(size_);
  const size_t first = std::min(size_, capacity_ - start_);
  std::memcpy(out.data(), data_.get() + start_, first);
  std::memcpy(out.data() + first, data_.get(), size_ - first);
  return out;
}

void tailBuffer::Clear() {
  if (data_) base::secureZero(data_.get(), capacity_);
  data_.reset();
  capacity_ = 0;
  start_ = 0;
  size_ = 0;
}

std::optional<OJson> usageFromJSON(std::string_view bytes) {
  if (tooDeep(bytes)) return std::nullopt;
  // Only the two members are kept; the rest of the document is checked but not stored.
  const OJson::parser_callback_t keepUsage = [](int depth, OJson::parse_event_t event, OJson& parsed) {
    if (event == OJson::parse_event_t::key && depth == 1) {
      return parsed == es::kUsageField || parsed == es::kTimingsField;
    }
    return true;
  };
  OJson doc = OJson::parse(bytes.begin(), bytes.end(), keepUsage, /*allow_exceptions=*/false);
  if (doc.is_discarded() || doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return std::nullopt;

  int64_t promptTokens = 0;
  int64_t predictedTokens = 0;
  // Read before usage, so a malformed count refuses the document even when it has a usage member.
  if (auto t = doc.find(es::kTimingsField); t != doc.end() && !t->is_null()) {
    if (!t->is_object()) return std::nullopt;
    if (!readCount(*t, es::kTimingsPromptTokens, promptTokens)) return std::nullopt;
    if (!readCount(*t, es::kTimingsPredictedTokens, predictedTokens)) return std::nullopt;
  }
  if (auto u = doc.find(es::kUsageField); u != doc.end() && !u->is_null()) return std::move(*u);
  if (promptTokens == 0 && predictedTokens == 0) return std::nullopt;
  OJson usage = OJson::object();
  usage[std::string(es::kUsageCompletionTokens)] = predictedTokens;
  usage[std::string(es::kUsagePromptTokens)] = promptTokens;
  // Wraps around like the engine's own 64-bit counters would, instead of overflowing.
  usage[std::string(es::kUsageTotalTokens)] =
      static_cast<int64_t>(static_cast<uint64_t>(promptTokens) + static_cast<uint64_t>(predictedTokens));
  return usage;
}

std::optional<OJson> extractBackendUsage(std::string_view tail, std::string_view contentType) {
  if (base::toLowerASCII(contentType).find(es::kEventStreamContentType) == std::string::npos) {
    return usageFromJSON(tail);
  }
  size_t end = tail.size();
  for (;;) {
    // At end 0, end - 1 would wrap and restart the search from the back, so a tail that begins
    // with a line feed would loop forever.
    const size_t nl = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string line = base::trimSpace(tail.substr(begin, end - begin));
    if (base::hasPrefix(line, es::kSSEDataPrefix)) {
      const std::string data = base::trimSpace(std::string_view(line).substr(es::kSSEDataPrefix.size()));
      if (data != es::kSSEDone) {
        // A data line that does not parse or has no usage is passed over, so the last one with
        // usage wins.
        if (auto usage = usageFromJSON(data)) return usage;
      }
    }
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

}  // namespace tovrel::provider
