/*
 * Gathers pieces in one pooled buffer and passes them to the seal function, at once or joined. put
 * appends and flush empties; the first error is kept, and nothing is sealed after it.
 */
#include "agent/internal/provider/worker/sealing_stage.h"

#include <cstring>

#include "agent/internal/base/crypto.h"
#include "agent/internal/protocol/payload_crypto.h"

namespace tovrel::provider {

SealingStage::~SealingStage() {
  if (buffer_) base::secureZero(buffer_.get(), maxPiece_ + protocol::kTagBytes);
}

base::Status SealingStage::failure() const {
  if (error_) return base::fail(*error_);
  return {};
}

base::Status SealingStage::put(std::string_view piece, bool hold) {
  if (piece.size() > maxPiece_) return base::fail("payload too large");
  TOVREL_TRYV(failure());
  // With a limit of 8, 6 bytes held and a piece of 3, the 6 go out first.
  if (held_ > 0 && held_ + piece.size() > maxPiece_) TOVREL_TRYV(flush());
  if (!buffer_) buffer_ = takeBuffer(maxPiece_ + protocol::kTagBytes);
  std::memcpy(buffer_.get() + held_, piece.data(), piece.size());
  held_ += piece.size();
  if (hold) return {};
  return flush();
}

base::Status SealingStage::flush() {
  TOVREL_TRYV(failure());
  if (held_ == 0) return {};
  const size_t n = held_;
  // Reset before the call, so a seal that fails or throws leaves nothing held to be sealed again.
  held_ = 0;
  base::Status st;
  try {
    st = seal_(buffer_.get(), n);
  } catch (...) {
    st = base::fail("unexpected failure while sealing");
  }
  if (!st) {
    base::secureZero(buffer_.get(), n);  // the seal may have failed before overwriting it
    error_ = st.error();
  }
  return st;
}

}  // namespace tovrel::provider
