/*
 * Lends out uninitialized buffers as shared pointers whose deleter returns standard-size blocks to
 * a mutex-guarded free list for reuse.
 */
#include "agent/internal/provider/gateway/read_block_pool.h"

#include <algorithm>

namespace tovrel::provider {

std::shared_ptr<ReadBlockPool::Block> ReadBlockPool::take(size_t atLeast) {
  std::unique_ptr<Block> block;
  if (atLeast <= blockBytes_) {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      block = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!block) {
    block = std::make_unique<Block>();
    block->size = std::max(blockBytes_, atLeast);
    block->bytes = std::make_unique_for_overwrite<char[]>(block->size);
  }
  // The deleter's reference keeps the pool alive while any block is out, so the pool itself must
  // be owned by a shared_ptr.
  return std::shared_ptr<Block>(block.release(), [pool = shared_from_this()](Block* b) { pool->give(b); });
}

void ReadBlockPool::give(Block* raw) {
  std::unique_ptr<Block> block(raw);
  // Oversized blocks are freed here, so any block on the list fits whatever request take() serves
  // from it.
  if (block->size != blockBytes_) return;
  std::lock_guard lock(mu_);
  if (free_.size() < kept_) free_.push_back(std::move(block));
}

}  // namespace tovrel::provider
