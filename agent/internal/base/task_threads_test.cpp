#include "agent/internal/base/task_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace tovrel::base {
namespace {

TEST(TaskThreadsTest, EveryTaskRunsAtOnceAndWaitAllWaitsForThemAll) {
  // Each task waits for all the others to have started: one task held behind another would hang.
  constexpr int kTasks = 24;
  std::atomic<int> finished{0};
  TaskThreads threads;
  for (int round = 0; round < 2; ++round) {  // the second round runs on the threads of the first
    std::latch roundStarted(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      threads.spawn([&] {
        roundStarted.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finished.fetch_add(1);
      });
    }
    threads.waitAll();
    EXPECT_EQ(finished.load(), kTasks * (round + 1));
  }
}

TEST(TaskThreadsTest, AThreadWhoseTaskEndedTakesTheNextOne) {
  TaskThreads threads;
  std::set<std::thread::id> seen;
  std::mutex mu;
  for (int i = 0; i < 20; ++i) {
    threads.spawn([&] {
      std::lock_guard lock(mu);
      seen.insert(std::this_thread::get_id());
    });
    threads.waitAll();
  }
  // One after another, the tasks find the thread of the last one waiting.
  EXPECT_EQ(seen.size(), 1u);
}

TEST(TaskThreadsTest, IdleThreadsEndAndNewOnesStartAfterThem) {
  TaskThreads threads(std::chrono::milliseconds(1), 1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    threads.spawn([&] { ran.fetch_add(1); });
    threads.waitAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the thread has ended by now
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(TaskThreadsTest, DestructionWaitsForRunningTasks) {
  std::atomic<bool> done{false};
  {
    TaskThreads threads;
    threads.spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      done.store(true);
    });
  }
  EXPECT_TRUE(done.load());
}

TEST(TaskThreadsTest, ATaskThatThrowsIsLoggedAndItsThreadTakesTheNext) {
  TaskThreads threads;
  std::thread::id thrower;
  std::thread::id next;
  ::testing::internal::CaptureStderr();
  threads.spawn([&] {
    thrower = std::this_thread::get_id();
    throw std::runtime_error("the task broke");
  });
  threads.waitAll();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  threads.spawn([&] { next = std::this_thread::get_id(); });
  threads.waitAll();
  EXPECT_NE(logged.find(R"("level":"ERROR","msg":"task failed","error":"the task broke")"), std::string::npos)
      << logged;
  EXPECT_EQ(next, thrower);
}

}  // namespace
}  // namespace tovrel::base
