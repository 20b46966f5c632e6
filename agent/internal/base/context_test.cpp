/*
 * Checks the cancellation tree from the outside, by cancelling, by letting short real timeouts
 * pass and by racing both across threads. The tests observe an end through several views of the
 * same state: done(), err(), the descriptor, the blocking waits and the callbacks. The 10s waits
 * return as soon as the context ends, so they take that long only when an end fails to arrive.
 */
#include "agent/internal/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tovrel::base {
namespace {

using namespace std::chrono_literals;

// A zero timeout makes poll() report the present state without blocking. Nothing is read, so the
// same descriptor can be checked repeatedly.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.remaining());
  EXPECT_FALSE(bg.waitFor(10ms));
  EXPECT_TRUE(bg.sleepFor(1ms));
  EXPECT_GE(bg.fd(), 0);
  EXPECT_FALSE(readable(bg.fd()));
  // err() is empty here, so this takes the fallback and not a stored error.
  EXPECT_EQ(bg.errOrCanceled().text(), "context canceled");
}

TEST(ContextTest, CancelEndsTheSubtreeOnly) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [grandchild, cancelGrandchild] = Context::withCancel(child);
  auto [sibling, cancelSibling] = Context::withCancel(parent);

  int childFd = child.fd();  // created before the end
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_TRUE(readable(childFd));
  EXPECT_TRUE(readable(grandchild.fd()));  // created after the end
  EXPECT_TRUE(readable(childFd));          // stays readable
  ASSERT_TRUE(grandchild.err());
  EXPECT_EQ(grandchild.err()->text(), "context canceled");
  EXPECT_TRUE(grandchild.err()->isCanceled());
  EXPECT_FALSE(grandchild.err()->isDeadlineExceeded());

  cancelChild();  // idempotent
  cancelParent();
  EXPECT_TRUE(sibling.done());
  EXPECT_EQ(child.err()->text(), "context canceled");

  // A child of an ended parent is born ended.
  auto [late, cancelLate] = Context::withCancel(parent);
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(readable(late.fd()));
  cancelLate();
}

TEST(ContextTest, Deadlines) {
  {
    SCOPED_TRACE("own timeout");
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
    ASSERT_TRUE(ctx.deadline());
    EXPECT_FALSE(ctx.done());
    // True means the context ended, here after about 30ms; false would mean the 10s ran out first.
    EXPECT_TRUE(ctx.waitFor(10s));
    ASSERT_TRUE(ctx.err());
    EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
    EXPECT_TRUE(ctx.err()->isDeadlineExceeded());
    // Stops at zero once the deadline is behind, never negative.
    EXPECT_EQ(*ctx.remaining(), Clock::duration::zero());
    EXPECT_TRUE(readable(ctx.fd()));
    cancel();  // no-op now
    // The first end wins: a later cancel leaves the deadline error in place.
    EXPECT_TRUE(ctx.err()->isDeadlineExceeded());
  }
  {
    SCOPED_TRACE("deadline already passed");
    // A deadline 1s in the past ends the context before withDeadline returns, so done() holds
    // without any wait.
    auto [ctx, cancel] = Context::withDeadline(Context::background(), Clock::now() - 1s);
    EXPECT_TRUE(ctx.done());
    EXPECT_TRUE(ctx.err()->isDeadlineExceeded());
  }
  {
    SCOPED_TRACE("child's earlier deadline under a running parent");
    auto [parent, cancelParent] = Context::withTimeout(Context::background(), 1h);
    auto [child, cancelChild] = Context::withTimeout(parent, 20ms);
    EXPECT_LT(*child.deadline(), *parent.deadline());
    EXPECT_TRUE(child.waitFor(10s));
    EXPECT_TRUE(child.err()->isDeadlineExceeded());
    EXPECT_FALSE(parent.done());
    cancelParent();
  }
  {
    SCOPED_TRACE("parent's earlier deadline reaches the child");
    auto [parent, cancelParent] = Context::withTimeout(Context::background(), 20ms);
    auto [child, cancelChild] = Context::withTimeout(parent, 1h);
    auto [plain, cancelPlain] = Context::withCancel(parent);
    // The child asks for 1h but reports the parent's 20ms deadline, the earlier one; the plain
    // child has none of its own and inherits it.
    EXPECT_EQ(*child.deadline(), *parent.deadline());
    EXPECT_EQ(*plain.deadline(), *parent.deadline());
    EXPECT_TRUE(child.waitFor(10s));
    EXPECT_TRUE(child.err()->isDeadlineExceeded());
    // The timer thread ends the children one after the other: wait for this one too.
    ASSERT_TRUE(plain.waitFor(10s));
    EXPECT_TRUE(plain.err()->isDeadlineExceeded());
  }
  {
    SCOPED_TRACE("parent cancel before the child's deadline");
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withTimeout(parent, 1h);
    cancelParent();
    EXPECT_TRUE(child.done());
    // The child has a deadline too, yet it takes the error of whatever ended its parent.
    EXPECT_EQ(child.err()->text(), "context canceled");
  }
}

TEST(ContextTest, ManyTimers) {
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  // Timeouts run from 50ms at i = 0 down to 1ms at i = 49, so a new timer is usually due before
  // those already pending and the earliest wake-up has to move forward.
  for (int i = 0; i < 50; ++i) ctxs.push_back(Context::withTimeout(Context::background(), 1ms * (50 - i)));
  auto [never, cancelNever] = Context::withTimeout(Context::background(), 1h);
  for (auto& [ctx, cancel] : ctxs) {
    EXPECT_TRUE(ctx.waitFor(10s));
    EXPECT_TRUE(ctx.err()->isDeadlineExceeded());
  }
  EXPECT_FALSE(never.done());
  cancelNever();
}

TEST(ContextTest, SleepAndWait) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  EXPECT_TRUE(ctx.sleepFor(1ms));
  // False because the 5ms passed while the context was still running.
  EXPECT_FALSE(ctx.waitUntil(Clock::now() + 5ms));
  // The init capture copies the handle into the thread; both copies cancel the same context.
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = ctx.sleepFor(1h);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  ctx.wait();
  // After the end, a zero wait still reports it and a zero sleep still fails: the ended state
  // counts even when there is no time to wait.
  EXPECT_TRUE(ctx.waitFor(0ms));
  EXPECT_FALSE(ctx.sleepFor(0ms));
}

TEST(ContextTest, OnDoneCallbacks) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  // Plain ints suffice because the callbacks run on the cancelling thread, which is this one.
  int parentRuns = 0, childRuns = 0, droppedRuns = 0;
  DoneCallback p = parent.onDone([&] { ++parentRuns; });
  DoneCallback c = child.onDone([&] { ++childRuns; });
  DoneCallback dropped = parent.onDone([&] { ++droppedRuns; });
  dropped.reset();
  // Moving hands over the registration without dropping it, so the callback must still run once
  // although c no longer holds it.
  DoneCallback moved = std::move(c);

  cancelParent();
  cancelParent();
  EXPECT_EQ(parentRuns, 1);
  EXPECT_EQ(childRuns, 1);
  EXPECT_EQ(droppedRuns, 0);

  // Registered after the end: runs at once, on this thread.
  std::thread::id ranOn;
  DoneCallback late = child.onDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // The background never runs its callbacks.
  bool bgRan = false;
  DoneCallback bg = Context::background().onDone([&] { bgRan = true; });
  EXPECT_FALSE(bgRan);
}

TEST(ContextTest, UnregisterWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> started{false}, finished{false};
  // Held by pointer so that the test picks the moment of destruction: reg.reset() below is the
  // unique_ptr's and runs ~DoneCallback.
  auto reg = std::make_unique<DoneCallback>(ctx.onDone([&] {
    started = true;
    // Keeps the callback running while the main thread, having seen started, destroys the
    // registration. A destructor that did not wait would find finished still false.
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread t([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();  // must block until the callback has returned
  EXPECT_TRUE(finished);
  t.join();
}

TEST(ContextTest, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Declared before the callback that captures them by reference; both are assigned by the time
  // cancel() runs it.
  DoneCallback self, other;
  int otherRuns = 0;
  self = ctx.onDone([&] {
    self.reset();   // its own: must not wait for itself
    other.reset();  // a later one of the same context: never runs
  });
  other = ctx.onDone([&] { ++otherRuns; });
  cancel();
  EXPECT_EQ(otherRuns, 0);
}

TEST(ContextTest, CallbackMayUseTheTree) {
  // Callbacks run with no lock held: they may cancel, create children and query freely.
  auto [a, cancelA] = Context::withCancel(Context::background());
  auto [b, cancelB] = Context::withCancel(Context::background());
  bool sawEnded = false;
  DoneCallback reg = a.onDone([&, cancelB = cancelB] {
    // The ended state and its error must already be visible when callbacks start.
    sawEnded = a.done() && a.err().has_value();
    auto [c, cancelC] = Context::withCancel(a);
    sawEnded = sawEnded && c.done();
    // Ends a second, unrelated tree from inside the callback of the first.
    cancelB();
  });
  cancelA();
  EXPECT_TRUE(sawEnded);
  EXPECT_TRUE(b.done());
}

TEST(ContextTest, ConcurrentEndsAndChildren) {
  constexpr int kThreads = 4, kChildren = 50;
  for (int round = 0; round < 20; ++round) {
    // Several ends race here: the root's 5ms timer, the canceller at about 2ms, and each child's
    // own timeout or cancel.
    auto [root, cancelRoot] = Context::withTimeout(Context::background(), 5ms);
    // Sized once and never grown, so the slot references held by callbacks stay valid.
    std::vector<std::atomic<int>> runs(kThreads * kChildren);
    // Thread t touches only regs[t], so no lock is needed. Declared after runs, it is destroyed
    // first, and its destructors wait for running callbacks before the counters go away.
    std::vector<std::vector<DoneCallback>> regs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, root = root] {
        for (int i = 0; i < kChildren; ++i) {
          // Timeouts cycle through 0 to 6ms, so some children end at creation and others outlive
          // the root's end.
          auto [child, cancelChild] = Context::withTimeout(root, 1ms * (i % 7));
          auto& slot = runs[t * kChildren + i];
          regs[t].push_back(child.onDone([&slot] { slot.fetch_add(1); }));
          if (i % 3 == 0) cancelChild();
          // Dropping may come before or after the end. At i = 15 the child was cancelled just
          // above, so its callback has an end to run on; at i = 5 only a timer or the root could
          // have ended it.
          if (i % 5 == 0) regs[t].back().reset();
          (void)child.fd();
        }
        root.wait();
      });
    }
    std::thread canceller([cancelRoot = cancelRoot] {
      std::this_thread::sleep_for(2ms);
      cancelRoot();
    });
    for (auto& t : threads) t.join();
    canceller.join();
    ASSERT_TRUE(root.done());
    // A child ended by the timer thread may still be running its callback.
    auto allRan = [&] {
      for (int k = 0; k < kThreads * kChildren; ++k) {
        // Groups as (k % 50) % 5, which recovers i and then tests it. Slot 107 is i = 7, giving 2,
        // so it must run; slot 110 is i = 10, giving 0, a dropped registration that is not waited
        // for.
        if (k % kChildren % 5 != 0 && runs[k].load() == 0) return false;
      }
      return true;
    };
    for (auto until = Clock::now() + 10s; !allRan() && Clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    for (int k = 0; k < kThreads * kChildren; ++k) {
      if (k % kChildren % 5 == 0) {
        // Zero if the registration was dropped before the end, one if the end came first.
        EXPECT_LE(runs[k].load(), 1);
      } else {
        EXPECT_EQ(runs[k].load(), 1) << "registration " << k;
      }
    }
  }
}

}  // namespace
}  // namespace tovrel::base
