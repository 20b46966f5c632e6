/*
 * Checks that a token goes to one waiter, that an ended context wins over a waiting token, and
 * that the descriptor follows the slot. The first test runs three threads against one signal and
 * polls their counters through eventually(). The other two use a single thread, so their results
 * follow from the order of calls, and readable() looks at the descriptor without taking the token.
 */
#include "agent/internal/base/change_signal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tovrel::base {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 30 s; tests never rely on tight timing.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, since cond may have become true during the final sleep.
  return cond();
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ChangeSignalTest, EachTokenWakesExactlyOneWaiter) {
  ChangeSignal signal;
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> woken{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, c = ctx] {
      if (signal.wait(c).has_value()) {
        woken++;
      } else {
        ended++;
      }
    });
  }
  signal.notify();
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  // Gives a second waiter time to wake wrongly; a slow machine cannot make a correct signal fail
  // here.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(woken.load(), 1);
  signal.notify();
  ASSERT_TRUE(eventually([&] { return woken.load() == 2; }));
  // Two tokens served two of the three waiters. The third returns only through this cancel, so it
  // must come before the joins.
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(ended.load(), 1);
}

TEST(ChangeSignalTest, WaitEndsWithTheContextAndLeavesTheToken) {
  ChangeSignal signal;
  signal.notify();
  EXPECT_TRUE(signal.wait(Context::background()).has_value());  // a waiting token returns at once

  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
  // The wait above took the only token, so just the deadline can end this one.
  auto timedOut = signal.wait(ctx);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().isDeadlineExceeded());

  auto [ended, cancelEnded] = Context::withCancel(Context::background());
  cancelEnded();
  // The context has already ended, so wait() must fail without taking this token, and tryTake()
  // below still finds it.
  signal.notify();
  auto canceled = signal.wait(ended);
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().text(), "context canceled");
  EXPECT_TRUE(signal.tryTake());
}

TEST(ChangeSignalTest, TheDescriptorIsReadableWhileATokenWaits) {
  ChangeSignal signal;
  ASSERT_GE(signal.fd(), 0);
  EXPECT_FALSE(readable(signal.fd()));
  EXPECT_FALSE(signal.tryTake());
  signal.notify();
  signal.notify();  // changes made meanwhile share one token
  EXPECT_TRUE(readable(signal.fd()));
  // One read takes the counter from 2 to 0, so the second tryTake() finds nothing.
  EXPECT_TRUE(signal.tryTake());
  EXPECT_FALSE(readable(signal.fd()));
  EXPECT_FALSE(signal.tryTake());
}

}  // namespace
}  // namespace tovrel::base
