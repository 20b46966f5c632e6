// spinUntil: before a thread sleeps for something that is usually microseconds away (the next
// piece of an answer in full flow), it looks for it for a short while. A sleeping thread takes
// tens of microseconds to wake, and far more on a virtual machine whose processor went idle; a
// stream whose pieces are always handed to a sleeper pays that for every piece.
#pragma once

#include <chrono>
#include <thread>

namespace tovrel::base {

inline constexpr std::chrono::microseconds kSpinLimit{50};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Calls ready() until it returns true (then true) or limit has passed (then false). ready must
// be cheap and take no lock that the thread it waits for needs for long.
template <class Ready>
bool spinUntil(Ready&& ready, std::chrono::microseconds limit = kSpinLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
    cpuRelax();
  }
}

}  // namespace tovrel::base
