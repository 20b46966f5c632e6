/*
 * Exercises the control state store through its public calls: each test builds its own store,
 * changes it with Update, then checks the returned copy, a fresh Snapshot and the change signal.
 * Tests that expect exact times pass in a counting clock, the others run on the store's default
 * clock. tryTake consumes the pending token, so the order of those calls within a test matters.
 */
#include "agent/internal/provider/control/state_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tovrel::provider {
namespace {

using std::chrono::seconds;

// A clock that moves one second per reading.
struct TickingClock {
  // Held by shared pointer because std::function copies its target: every copy of the clock must
  // advance the same counter. The first reading gives 1000, the second 1001.
  std::shared_ptr<std::atomic<int64_t>> ticks = std::make_shared<std::atomic<int64_t>>(1000);
  ControlStateStore::NowFunc func() const {
    // The closure captures this copy of the pointer and not the struct, so the clock outlives the
    // TickingClock that made it.
    auto t = ticks;
    return [t] { return SystemTime(seconds(t->fetch_add(1))); };
  }
};

TEST(ControlStateStoreTest, StartsWithTheInitialSnapshot) {
  TickingClock clock;
  auto store = NewControlStateStore(clock.func());
  ControlSnapshot s = store->Snapshot();
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.Revision, 1u);
  // Creating the store takes the clock's first reading; the 1001 expected after one Update in the
  // next test relies on that.
  EXPECT_EQ(s.UpdatedAt, SystemTime(seconds(1000)));
  EXPECT_EQ(s.Agent.Phase, "stopped");
  EXPECT_FALSE(s.Agent.DesiredRunning);
  EXPECT_FALSE(s.Node.Paired);
  EXPECT_EQ(s.Node.Gateway, "disconnected");
  EXPECT_EQ(s.Node.Admission, "not_requested");
  EXPECT_EQ(s.Runtime.Phase, "idle");
  EXPECT_EQ(s.Host.OS, "linux");
  EXPECT_EQ(s.Host.Architecture, "amd64");
  EXPECT_FALSE(s.LastError || s.EngineTest || s.Host.Sensors);
  EXPECT_TRUE(ValidateControlSnapshot(s).has_value());
  EXPECT_EQ(s.ProviderState().Code, "unpaired");
  // The initial snapshot raises no token, so a waiter is not woken before the first Update.
  EXPECT_FALSE(store->Changed().tryTake());
}

TEST(ControlStateStoreTest, UpdateStampsVersionRevisionAndTime) {
  TickingClock clock;
  auto store = NewControlStateStore(clock.func());
  auto committed = store->Update([](ControlSnapshot& s) {
    // These three values must all be overridden: version 9 becomes 1, revision 100 becomes 2 (one
    // after the initial 1), and the cleared time becomes the second clock reading.
    s.Version = 9;
    s.Revision = 100;
    s.UpdatedAt.reset();
    s.Runtime.Phase = "locating_model";
    return base::Status{};
  });
  ASSERT_TRUE(committed.has_value()) << committed.error().text();
  EXPECT_EQ(committed->Version, 1);
  EXPECT_EQ(committed->Revision, 2u);
  EXPECT_EQ(committed->UpdatedAt, SystemTime(seconds(1001)));
  EXPECT_EQ(committed->Runtime.Phase, "locating_model");
  EXPECT_EQ(store->Snapshot(), *committed);
  EXPECT_TRUE(store->Changed().tryTake());
}

TEST(ControlStateStoreTest, RefusedChangesCommitNothingAndRaiseNoSignal) {
  auto store = NewControlStateStore();
  const ControlSnapshot before = store->Snapshot();
  struct Case {
    const char* name;
    ControlStateStore::ChangeFunc change;
    std::string want;
  };
  // One case for each way to be refused: no function at all, a function that fails by itself, and
  // a function that succeeds but leaves a candidate that breaks validation.
  const std::vector<Case> cases = {
      {"missing change", nullptr, "control state update is required"},
      {"change fails",
       [](ControlSnapshot& s) {
         // Written before the failure, so that a change applied to the live snapshot would show in
         // the comparison with before.
         s.Runtime.Phase = "loading";
         return base::Status(base::fail("not now"));
       },
       "not now"},
      {"result breaks a rule",
       [](ControlSnapshot& s) {
         // The store starts unpaired, so setting a node id alone is enough to break the rule.
         s.Node.NodeID = "node";
         return base::Status{};
       },
       "unpaired control snapshot exposes a node id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = store->Update(tc.change);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), tc.want);
    EXPECT_EQ(store->Snapshot(), before);
    EXPECT_FALSE(store->Changed().tryTake());
  }
}

TEST(ControlStateStoreTest, CommitsCollapseIntoOnePendingSignal) {
  auto store = NewControlStateStore();
  auto touch = [](ControlSnapshot& s) {
    s.Activity.RequestsServed++;
    return base::Status{};
  };
  ASSERT_TRUE(store->Update(touch).has_value());
  ASSERT_TRUE(store->Update(touch).has_value());
  // Revisions 2 and 3 left a single token, which the first take removes. A waiter therefore cannot
  // count commits by tokens and has to read the snapshot.
  EXPECT_TRUE(store->Changed().tryTake());
  EXPECT_FALSE(store->Changed().tryTake());
  EXPECT_EQ(store->Snapshot().Revision, 3u);
}

TEST(ControlStateStoreTest, CopiesAreIndependentOfTheStore) {
  auto store = NewControlStateStore();
  auto committed = store->Update([](ControlSnapshot& s) {
    s.Host.Devices = {HostDevice{"nvidia", "Card", 8, ""}};
    s.Host.Sensors = HostSensors{40, 10, 5};
    return base::Status{};
  });
  ASSERT_TRUE(committed.has_value());
  ControlSnapshot copy = store->Snapshot();
  // Changes an element, the length and an optional in one copy, then clears the optional in the
  // copy Update returned; none of it may reach the store.
  copy.Host.Devices[0].Name = "changed";
  copy.Host.Devices.push_back(HostDevice{});
  copy.Host.Sensors->TemperatureC = 99;
  committed->Host.Sensors.reset();
  ControlSnapshot again = store->Snapshot();
  ASSERT_EQ(again.Host.Devices.size(), 1u);
  EXPECT_EQ(again.Host.Devices[0].Name, "Card");
  ASSERT_TRUE(again.Host.Sensors.has_value());
  EXPECT_EQ(again.Host.Sensors->TemperatureC, 40);
}

TEST(ControlStateStoreTest, ObserverSeesEachCommittedSnapshot) {
  auto store = NewControlStateStore();
  std::vector<uint64_t> seen;
  store->setObserver([&](const ControlSnapshot& s) { seen.push_back(s.Revision); });
  auto ok = [](ControlSnapshot&) { return base::Status{}; };
  ASSERT_TRUE(store->Update(ok).has_value());
  ASSERT_FALSE(store
                   ->Update([](ControlSnapshot& s) {
                     // An unknown phase fails validation, so the observer is not called and no
                     // revision is used up: the next commit is 3, not 4.
                     s.Agent.Phase = "bogus";
                     return base::Status{};
                   })
                   .has_value());
  ASSERT_TRUE(store->Update(ok).has_value());
  EXPECT_EQ(seen, (std::vector<uint64_t>{2, 3}));
}

TEST(ControlStateStoreTest, ConcurrentUpdatesEachAddOneRevision) {
  auto store = NewControlStateStore();
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        (void)store->Update([](ControlSnapshot& s) {
          // A read and a write of the candidate: the total stays exact only if copying, changing
          // and committing happen as one step for each Update.
          s.Activity.RequestsServed++;
          return base::Status{};
        });
        (void)store->Snapshot();
      }
    });
  }
  // Joined before the final read, so that all commits are in; a thread still joinable when
  // destroyed would also end the process.
  for (auto& t : threads) t.join();
  ControlSnapshot s = store->Snapshot();
  // 4 threads with 200 updates each make 800 commits on top of revision 1, giving 801; the request
  // counter starts from nothing and reaches 800.
  EXPECT_EQ(s.Revision, 1u + kThreads * kEach);
  EXPECT_EQ(s.Activity.RequestsServed, kThreads * kEach);
}

}  // namespace
}  // namespace tovrel::provider
