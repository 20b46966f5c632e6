// Reused buffers for answer bytes: a buffer given back is kept and handed out again, so that a
// request does not pay for fresh pages, nor the allocator for giving them back to the system and
// taking them again. Small buffers come from the heap (a few kept per size, at most about 2 MiB of
// each size). Large buffers are mapped from the system directly and many of each size are kept,
// all their pages but the first given back to the system while kept, so a wave of many requests
// neither maps and unmaps afresh nor leaves grown memory behind. Holders wipe what they wrote
// before the buffer goes back.
// takeBuffer is thread-safe; a PooledBuffer belongs to one holder.
#pragma once

#include <cstddef>

namespace tovrel::provider {

class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  char* get() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Gives the buffer back to the pool (its contents as they are: wipe them first).
  void release();

 private:
  friend PooledBuffer takeBuffer(size_t size);
  char* data_ = nullptr;
  size_t size_ = 0;
};

// A buffer of the size, its contents unspecified.
PooledBuffer takeBuffer(size_t size);

}  // namespace tovrel::provider
