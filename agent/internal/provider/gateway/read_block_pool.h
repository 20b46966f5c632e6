// ReadBlockPool: the blocks that the worker's output is read into, kept for reuse once the last
// view into them has gone. A block freed and allocated anew for each read would go back to the
// system and fault in again with the next one. Thread-safe: a view may be let go on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tovrel::provider {

class ReadBlockPool : public std::enable_shared_from_this<ReadBlockPool> {
 public:
  struct Block {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };

  // Blocks of blockBytes are kept, at most `kept` of them; larger ones are freed.
  ReadBlockPool(size_t blockBytes, size_t kept) : blockBytes_(blockBytes), kept_(kept) {}

  // A block of at least atLeast bytes (at least blockBytes); it returns to the pool when its last
  // holder lets go.
  std::shared_ptr<Block> take(size_t atLeast);

 private:
  void give(Block* raw);

  const size_t blockBytes_;
  const size_t kept_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Block>> free_;  // guarded by mu_
};

}  // namespace tovrel::provider
