// Reused buffers for answer bytes: a buffer given back is kept (a few per size) and handed out
// again, so that a request does not pay for fresh pages, nor the allocator for giving them back
// to the system and taking them again. Holders wipe what they wrote before the buffer goes back.
// takeBuffer is thread-safe; a PooledBuffer belongs to one holder.
#pragma once

#include <cstddef>
#include <memory>

namespace tovrel::provider {

class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
    other.size_ = 0;
  }
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  char* get() const { return data_.get(); }
  size_t size() const { return size_; }
  explicit operator bool() const { return static_cast<bool>(data_); }
  // Gives the buffer back to the pool (its contents as they are: wipe them first).
  void release();

 private:
  friend PooledBuffer takeBuffer(size_t size);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// A buffer of the size, its contents unspecified.
PooledBuffer takeBuffer(size_t size);

}  // namespace tovrel::provider
