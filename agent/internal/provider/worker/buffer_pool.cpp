#include "agent/internal/provider/worker/buffer_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace tovrel::provider {

namespace {

constexpr size_t kMostKeptPerSize = 16;
constexpr size_t kKeptBytesPerSize = size_t{2} << 20;
// From this size on a buffer is mapped from the system rather than taken from the heap.
constexpr size_t kMappedFrom = size_t{64} * 1024;
// Mapped buffers kept of each size: their pages but the first go back to the system while kept,
// so a kept one holds little more than its address range, and a wave of requests as wide as this
// maps nothing afresh.
constexpr size_t kMostKeptMapped = 64;

size_t keptPerSize(size_t size) {
  if (size >= kMappedFrom) return kMostKeptMapped;
  return size == 0 ? kMostKeptPerSize : std::clamp<size_t>(kKeptBytesPerSize / size, 1, kMostKeptPerSize);
}

char* allocate(size_t size) {
  if (size < kMappedFrom) return new char[size];
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void deallocate(char* p, size_t size) {
  if (size < kMappedFrom) {
    delete[] p;
  } else {
    ::munmap(p, size);
  }
}

struct Pool {
  std::mutex mu;
  std::map<size_t, std::vector<char*>> idle;  // guarded by mu
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: buffers may be given back during exit
  return *p;
}

bool hasRoom(size_t size) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  auto it = p.idle.find(size);
  return it == p.idle.end() || it->second.size() < keptPerSize(size);
}

// A kept mapped buffer gives its pages back but the first, which every holder writes first and
// has wiped: a small answer then neither faults that page in again nor, when it ends, makes the
// system flush its address translations (nothing else of the buffer was touched). What a large
// one wrote past it comes back as fresh pages.
void giveBackPages(char* data, size_t size) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (size > page) ::madvise(data + page, size - page, MADV_DONTNEED);
}

}  // namespace

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

void PooledBuffer::release() {
  if (data_ == nullptr) return;
  char* data = data_;
  const size_t size = size_;
  data_ = nullptr;
  size_ = 0;
  if (size >= kMappedFrom) {
    if (!hasRoom(size)) {
      deallocate(data, size);
      return;
    }
    giveBackPages(data, size);
  }
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    auto& idle = p.idle[size];
    if (idle.size() < keptPerSize(size)) {
      idle.push_back(data);
      return;
    }
  }
  deallocate(data, size);
}

PooledBuffer takeBuffer(size_t size) {
  PooledBuffer b;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    auto it = p.idle.find(size);
    if (it != p.idle.end() && !it->second.empty()) {
      b.data_ = it->second.back();
      b.size_ = size;
      it->second.pop_back();
      return b;
    }
  }
  b.data_ = allocate(size);
  b.size_ = size;
  return b;
}

}  // namespace tovrel::provider
