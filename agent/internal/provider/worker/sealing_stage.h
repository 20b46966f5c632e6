// SealingStage: seals and sends the pieces of one answer in their order, on the caller's thread
// (the worker's loop): a piece at once, or, while the output is still writing earlier lines, held
// and joined with the pieces that come after it in one buffer up to its size until flush, so a
// reader ahead of its output sends fewer, larger chunks. The buffer holds a piece's plaintext
// only until it is sealed in place, and is wiped when the stage goes.
// Belongs to one request on one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/provider/worker/buffer_pool.h"

namespace tovrel::provider {

class SealingStage {
 public:
  // Seals the n bytes at piece in place (the buffer has room for a 16-byte tag after them) and
  // sends the chunk.
  using SealFunc = std::function<base::Status(char* piece, size_t n)>;

  SealingStage(size_t maxPieceBytes, SealFunc seal) : maxPiece_(maxPieceBytes), seal_(std::move(seal)) {}
  ~SealingStage();
  SealingStage(const SealingStage&) = delete;
  SealingStage& operator=(const SealingStage&) = delete;

  // Takes the piece (at most maxPieceBytes) behind the one held when both fit (else the held one
  // is sealed first); sealed at once unless hold. Fails with the first failure of the seal
  // function once there was one; nothing more is sealed after it.
  base::Status put(std::string_view piece, bool hold = false);
  // Seals what is held; the first failure.
  base::Status flush();
  base::Status finish() { return flush(); }
  bool holding() const { return held_ > 0; }

 private:
  base::Status failure() const;

  const size_t maxPiece_;
  SealFunc seal_;
  PooledBuffer buffer_;  // taken at the first piece
  size_t held_ = 0;      // bytes in buffer_ not yet sealed
  std::optional<base::Error> error_;
};

}  // namespace tovrel::provider
