#include "agent/internal/base/change_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tovrel::base {

ChangeSignal::ChangeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ChangeSignal::~ChangeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void ChangeSignal::notify() const {
  // The counter adds up; a reader takes all of it at once, so waiting tokens never exceed one.
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool ChangeSignal::tryTake() const {
  uint64_t value = 0;
  for (;;) {
    if (::read(fd_, &value, sizeof value) == sizeof value) return true;
    if (errno != EINTR) return false;
  }
}

Status ChangeSignal::wait(const Context& ctx) const {
  for (;;) {
    // The context first: once it has ended, a waiting token stays for another waiter.
    if (ctx.done()) return fail(ctx.errOrCanceled());
    // Every waiter wakes on a token; the one whose read takes it returns, the others wait again.
    if (tryTake()) return {};
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx.fd(), POLLIN, 0}};
    // Without the context's descriptor a short timeout looks at the context again.
    ::poll(fds, 2, fds[1].fd < 0 ? 100 : -1);
  }
}

}  // namespace tovrel::base
