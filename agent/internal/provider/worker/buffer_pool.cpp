#include "agent/internal/provider/worker/buffer_pool.h"

#include <map>
#include <mutex>
#include <vector>

namespace tovrel::provider {

namespace {

constexpr size_t kKeptPerSize = 16;

struct Pool {
  std::mutex mu;
  std::map<size_t, std::vector<std::unique_ptr<char[]>>> idle;  // guarded by mu
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: buffers may be given back during exit
  return *p;
}

}  // namespace

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void PooledBuffer::release() {
  if (!data_) return;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  auto& idle = p.idle[size_];
  if (idle.size() < kKeptPerSize) idle.push_back(std::move(data_));
  data_.reset();
  size_ = 0;
}

PooledBuffer takeBuffer(size_t size) {
  PooledBuffer b;
  b.size_ = size;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    auto it = p.idle.find(size);
    if (it != p.idle.end() && !it->second.empty()) {
      b.data_ = std::move(it->second.back());
      it->second.pop_back();
      return b;
    }
  }
  b.data_ = std::make_unique_for_overwrite<char[]>(size);
  return b;
}

}  // namespace tovrel::provider
