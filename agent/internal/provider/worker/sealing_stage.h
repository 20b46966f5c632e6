// SealingStage: seals and sends the pieces of one answer in their order while the next pieces are
// read. The first piece is handled on the reading thread; from the second on, a thread of the
// stage's own seals and sends them, with a few buffers between the two threads, so that reading
// and sealing overlap. Pieces that wait while the sealer is busy are joined in one buffer up to
// its size, so a reader ahead of its sealer sends fewer, larger chunks. A buffer holds a piece's
// plaintext only until it is sealed in place; every buffer is wiped when the stage goes.
// put and finish are called from the reading thread only; the seal function runs on one thread
// at a time, pieces in order.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

  // Takes a copy of the piece (at most maxPieceBytes): behind the last piece still waiting when
  // both fit, else in a buffer of its own, waiting for a free one. Fails with the first failure
  // of the seal function once there was one; nothing more is sealed after it.
  base::Status put(std::string_view piece);
  // Waits until every piece taken was sealed and sent; the first failure.
  base::Status finish();

 private:
  static constexpr size_t kBuffers = 16;
  char* buffer(size_t i);
  base::Status failure();
  base::Status sealHere(std::string_view piece);
  void run();

  const size_t maxPiece_;
  SealFunc seal_;
  std::array<PooledBuffer, kBuffers> buffers_;  // taken as needed
  size_t taken_ = 0;                            // reading thread only
  bool hereOnly_ = false;                       // reading thread only: no thread
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<size_t, size_t>> queued_;  // guarded by mu_: buffer index, bytes
  std::vector<size_t> free_;                      // guarded by mu_
  std::optional<base::Error> error_;              // guarded by mu_
  bool closing_ = false;                          // guarded by mu_
  bool readerWaiting_ = false;                    // guarded by mu_: put waits for a buffer
  bool sealerWaiting_ = false;                    // guarded by mu_: run waits for a piece
};

}  // namespace tovrel::provider
