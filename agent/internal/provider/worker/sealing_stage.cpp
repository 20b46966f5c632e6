#include "agent/internal/provider/worker/sealing_stage.h"

#include <cstring>
#include <system_error>

#include "agent/internal/base/crypto.h"
#include "agent/internal/protocol/payload_crypto.h"

namespace tovrel::provider {

SealingStage::~SealingStage() {
  (void)finish();
  for (auto& b : buffers_) {
    if (b) base::secureZero(b.get(), maxPiece_ + protocol::kTagBytes);
  }
}

char* SealingStage::buffer(size_t i) {
  if (!buffers_[i]) buffers_[i] = takeBuffer(maxPiece_ + protocol::kTagBytes);
  return buffers_[i].get();
}

base::Status SealingStage::failure() {
  std::lock_guard lock(mu_);
  if (error_) return base::fail(*error_);
  return {};
}

base::Status SealingStage::sealHere(std::string_view piece) {
  TOVREL_TRYV(failure());
  char* b = buffer(0);
  std::memcpy(b, piece.data(), piece.size());
  auto st = seal_(b, piece.size());
  if (!st) {
    std::lock_guard lock(mu_);
    error_ = st.error();
  }
  return st;
}

base::Status SealingStage::put(std::string_view piece) {
  if (piece.size() > maxPiece_) return base::fail("payload too large");
  // The first piece (most answers have one), or every piece when no thread could be had.
  if (taken_++ == 0 || hereOnly_) return sealHere(piece);
  if (!thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < kBuffers; ++i) free_.push_back(kBuffers - 1 - i);
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      hereOnly_ = true;
      return sealHere(piece);
    }
  }
  size_t index = 0;
  {
    std::unique_lock lock(mu_);
    if (error_) return base::fail(*error_);
    // Behind a busy sealer the piece joins the last one still waiting, when both fit: a backlog
    // goes out as fewer, larger chunks, and no piece ever waits for another to come.
    if (!queued_.empty() && queued_.back().second + piece.size() <= maxPiece_) {
      auto& [last, bytes] = queued_.back();
      std::memcpy(buffers_[last].get() + bytes, piece.data(), piece.size());
      bytes += piece.size();
      return {};
    }
    if (free_.empty()) {
      readerWaiting_ = true;
      cv_.wait(lock, [this] { return !free_.empty() || error_; });
      readerWaiting_ = false;
    }
    if (error_) return base::fail(*error_);
    index = free_.back();
    free_.pop_back();
  }
  std::memcpy(buffer(index), piece.data(), piece.size());
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    queued_.emplace_back(index, piece.size());
    wake = sealerWaiting_;
  }
  if (wake) cv_.notify_all();  // a busy sealer takes the piece without being woken
  return {};
}

void SealingStage::run() {
  for (;;) {
    std::pair<size_t, size_t> next;
    bool failed = false;
    {
      std::unique_lock lock(mu_);
      if (queued_.empty() && !closing_) {
        sealerWaiting_ = true;
        cv_.wait(lock, [this] { return !queued_.empty() || closing_; });
        sealerWaiting_ = false;
      }
      if (queued_.empty()) return;
      next = queued_.front();
      queued_.pop_front();
      failed = error_.has_value();
    }
    char* b = buffers_[next.first].get();
    base::Status st;
    if (failed) {
      base::secureZero(b, next.second);  // never sealed: its plaintext goes now
    } else {
      try {
        st = seal_(b, next.second);
      } catch (...) {  // nothing may leave this thread
        base::secureZero(b, next.second);
        st = base::fail("unexpected failure while sealing");
      }
    }
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (!st && !error_) error_ = st.error();
      free_.push_back(next.first);
      wake = readerWaiting_;
    }
    if (wake) cv_.notify_all();
  }
}

base::Status SealingStage::finish() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  return failure();
}

}  // namespace tovrel::provider
