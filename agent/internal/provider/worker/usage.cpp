#include "agent/internal/provider/worker/usage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/text.h"
#include "agent/internal/provider/common/engine_server.h"
#include "agent/internal/provider/worker/json_scan.h"

namespace tovrel::provider {

namespace es = engineserver;
using base::json::OJson;

namespace {

constexpr size_t kInitialTailCapacity = size_t{64} * 1024;
// A timings count: absent or null is 0; an integer that fits int64; anything else refuses the
// document.
bool readCount(const OJson& timings, std::string_view key, int64_t& out) {
  auto it = timings.find(key);
  if (it == timings.end() || it->is_null()) return true;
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

TailBuffer::TailBuffer(size_t limit) : limit_(limit) {}

TailBuffer::~TailBuffer() { Clear(); }

void TailBuffer::Write(std::string_view piece) {
  if (limit_ == 0 || piece.empty()) return;
  if (!data_) data_ = takeBuffer(limit_);
  if (piece.size() >= limit_) piece = piece.substr(piece.size() - limit_);
  // Until the buffer is full size_ grows; from then on the oldest bytes are overwritten.
  const size_t end = (start_ + size_) % limit_;
  const size_t first = std::min(piece.size(), limit_ - end);
  std::memcpy(data_.get() + end, piece.data(), first);
  std::memcpy(data_.get(), piece.data() + first, piece.size() - first);
  const size_t total = size_ + piece.size();
  if (total > limit_) {
    start_ = (start_ + (total - limit_)) % limit_;
    size_ = limit_;
  } else {
    size_ = total;
  }
}

std::string TailBuffer::Bytes() const {
  std::string out;
  if (size_ == 0) return out;
  out.resize(size_);
  const size_t first = std::min(size_, limit_ - start_);
  std::memcpy(out.data(), data_.get() + start_, first);
  std::memcpy(out.data() + first, data_.get(), size_ - first);
  return out;
}

std::string_view TailBuffer::View() {
  if (size_ == 0) return {};
  if (start_ != 0) {
    // Only a full buffer wraps: turning it in place leaves the oldest byte at the front.
    std::rotate(data_.get(), data_.get() + start_, data_.get() + limit_);
    start_ = 0;
  }
  return std::string_view(data_.get(), size_);
}

void TailBuffer::Clear() {
  // Bytes are only ever written from the front until the buffer is full, so the first size_ bytes
  // are every byte that was touched.
  if (data_) base::secureZero(data_.get(), size_);
  data_.release();
  start_ = 0;
  size_ = 0;
}

std::optional<OJson> usageFromJSON(std::string_view bytes) {
  // The document is checked whole, but only the two members are decoded.
  auto scan = scanJSON(bytes);
  if (!scan || scan->kind != '{') return std::nullopt;
  std::optional<std::string_view> usageText;
  std::optional<std::string_view> timingsText;
  for (const JSONMember& m : scan->members) {  // a repeated member counts with its last value
    const std::string key = decodeJSONKey(m.key);
    if (key == es::kUsageField) usageText = m.value;
    if (key == es::kTimingsField) timingsText = m.value;
  }
  auto decode = [](std::optional<std::string_view> text) -> std::optional<OJson> {
    if (!text || *text == "null") return OJson();
    OJson v = OJson::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  };
  std::optional<OJson> usage = decode(usageText);
  std::optional<OJson> timings = decode(timingsText);
  if (!usage || !timings) return std::nullopt;

  int64_t promptTokens = 0;
  int64_t cachedTokens = 0;
  int64_t predictedTokens = 0;
  if (!timings->is_null()) {
    if (!timings->is_object()) return std::nullopt;
    if (!readCount(*timings, es::kTimingsPromptTokens, promptTokens)) return std::nullopt;
    if (!readCount(*timings, es::kTimingsCachedTokens, cachedTokens)) return std::nullopt;
    if (!readCount(*timings, es::kTimingsPredictedTokens, predictedTokens)) return std::nullopt;
  }
  // The tokens read from the prompt cache belong to the prompt as much as those evaluated anew,
  // as the engine's own usage counts them. Sums wrap like the engine's 64-bit counters would.
  auto sum = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  };
  promptTokens = sum(promptTokens, cachedTokens);
  if (!usage->is_null()) return usage;
  if (promptTokens == 0 && predictedTokens == 0) return std::nullopt;
  OJson built = OJson::object();
  built[std::string(es::kUsageCompletionTokens)] = predictedTokens;
  built[std::string(es::kUsagePromptTokens)] = promptTokens;
  built[std::string(es::kUsageTotalTokens)] = sum(promptTokens, predictedTokens);
  return built;
}

std::optional<OJson> extractBackendUsage(std::string_view tail, std::string_view contentType) {
  if (base::toLowerASCII(contentType).find(es::kEventStreamContentType) == std::string::npos) {
    return usageFromJSON(tail);
  }
  size_t end = tail.size();
  for (;;) {
    const size_t nl = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string line = base::trimSpace(tail.substr(begin, end - begin));
    if (base::hasPrefix(line, es::kSSEDataPrefix)) {
      const std::string data = base::trimSpace(std::string_view(line).substr(es::kSSEDataPrefix.size()));
      if (data != es::kSSEDone) {
        if (auto usage = usageFromJSON(data)) return usage;
      }
    }
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

}  // namespace tovrel::provider
