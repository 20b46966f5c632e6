// ChangeSignal: a signal of one slot without data, shared by every waiter. notify() never blocks
// and leaves at most one token waiting, so changes made meanwhile share one wake-up; each token
// wakes exactly one waiter, which then reads the current state itself. Its descriptor is readable
// while a token waits, for poll() beside other descriptors (a Context's, for example). The state
// lives in an eventfd, so every method is const and thread-safe.
#pragma once

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"

namespace tovrel::base {

class ChangeSignal {
 public:
  ChangeSignal();
  ~ChangeSignal();
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  // Fills the slot unless it is already full. Never blocks.
  void notify() const;
  // Takes the waiting token, if any, without blocking.
  bool tryTake() const;
  // Waits until this caller takes a token (success) or ctx ends (its error; a token waiting at
  // that moment stays for another waiter). To stop waiting on another event too, wait under a
  // child context that the event cancels.
  Status wait(const Context& ctx) const;
  // Readable while a token waits; never read from it (take with tryTake).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace tovrel::base
