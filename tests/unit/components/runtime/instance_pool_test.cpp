// The pool of loaded instances behind one shared network: growth, waiting in line, failures.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "components/runtime/instance_pool.h"
#include "support/counting_factory.h"

namespace framelens {
namespace {

using testing::CountingFactory;
using testing::Net;

// Waits until `count` callers stand in line.
void wait_for_line(const InstancePool<Net>& pool, std::size_t count) {
  while (pool.waiting() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(InstancePoolTest, BuildsOneAtOnceAndReusesIdleInstances) {
  CountingFactory factory;
  InstancePool<Net> pool(factory.make(), 3);
  EXPECT_EQ(*factory.made, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.acquire()->id, 1);
  EXPECT_EQ(pool.created(), 1u);
}

TEST(InstancePoolTest, FailingFirstLoadFailsConstruction) {
  CountingFactory factory;
  *factory.fail = true;
  EXPECT_THROW(InstancePool<Net>(factory.make(), 2), std::runtime_error);
}

TEST(InstancePoolTest, GrowsToCapacityThenWaitsForAReturn) {
  CountingFactory factory;
  InstancePool<Net> pool(factory.make(), 2);
  auto first = std::make_unique<InstancePool<Net>::Lease>(pool.acquire());
  auto second = pool.acquire();
  EXPECT_NE((**first).id, second->id);
  EXPECT_EQ(pool.created(), 2u);

  auto third = std::async(std::launch::async, [&] { return pool.acquire()->id; });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const int returned = (**first).id;
  first.reset();
  EXPECT_EQ(third.get(), returned);
  EXPECT_EQ(pool.created(), 2u);
}

TEST(InstancePoolTest, FailedGrowthStopsGrowingAndWaitsForAnInstance) {
  CountingFactory factory;
  InstancePool<Net> pool(factory.make(), 3);
  auto held = std::make_unique<InstancePool<Net>::Lease>(pool.acquire());
  *factory.fail = true;
  auto waiting = std::async(std::launch::async, [&] { return pool.acquire()->id; });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "a failed load does not fail the call; it waits for the loaded instance";
  // In line only after its load failed: released earlier, the instance would simply be reused.
  wait_for_line(pool, 1);
  held.reset();
  EXPECT_EQ(waiting.get(), 1);
  EXPECT_EQ(pool.created(), 1u);

  *factory.fail = false;
  auto first = pool.acquire();
  auto second = std::async(std::launch::async, [&] { return pool.acquire()->id; });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "after a failed load the pool serves with the instances it has";
  EXPECT_EQ(*factory.made, 1);
  { auto returned = std::move(first); }
  EXPECT_EQ(second.get(), 1);
}

TEST(InstancePoolTest, ReturnedInstancesGoToTheLongestWaitingCaller) {
  CountingFactory factory;
  InstancePool<Net> pool(factory.make(), 1);
  auto held = std::make_unique<InstancePool<Net>::Lease>(pool.acquire());
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&, caller] {
      auto lease = pool.acquire();
      std::lock_guard<std::mutex> lock(order_mutex);
      order.push_back(caller);
    });
    wait_for_line(pool, static_cast<std::size_t>(caller) + 1);
  }
  held.reset();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool.waiting(), 0u);
}

TEST(InstancePoolTest, AReturnDoesNotLetTheReturningCallerJumpTheLine) {
  CountingFactory factory;
  InstancePool<Net> pool(factory.make(), 1);
  auto held = std::make_unique<InstancePool<Net>::Lease>(pool.acquire());
  std::atomic<bool> served{false};
  std::thread waiting([&] {
    auto lease = pool.acquire();
    served = true;
  });
  wait_for_line(pool, 1);
  held.reset();
  // Asking again at once: the instance already belongs to the caller in line, so this call
  // gets it only after that caller is done with it.
  auto mine = pool.acquire();
  EXPECT_TRUE(served);
  waiting.join();
}

TEST(InstancePoolTest, ConcurrentCallsNeverShareAnInstance) {
  CountingFactory factory;
  InstancePool<Net> pool(factory.make(), 3);
  std::vector<std::atomic<int>> in_use(8);
  std::atomic<bool> shared{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto lease = pool.acquire();
        if (in_use[lease->id].fetch_add(1) != 0) shared = true;
        std::this_thread::yield();
        in_use[lease->id].fetch_sub(1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_FALSE(shared);
  EXPECT_LE(pool.created(), 3u);
}

// A clock that moves only when told, for the pool's release of idle instances.
struct ManualClock {
  std::shared_ptr<std::atomic<long long>> ms = std::make_shared<std::atomic<long long>>(0);
  PoolIdling idling(long long release_after_ms) const {
    PoolIdling idling;
    idling.release_after = std::chrono::milliseconds(release_after_ms);
    idling.now = [ms = ms] {
      return PoolIdling::Clock::time_point(std::chrono::milliseconds(ms->load()));
    };
    return idling;
  }
  void advance(long long by_ms) const { *ms += by_ms; }
};

using Leases = std::vector<std::unique_ptr<InstancePool<Net>::Lease>>;

// Holds `count` leases at once, as that many cameras calling together would.
Leases hold(InstancePool<Net>& pool, int count) {
  Leases leases;
  for (int i = 0; i < count; ++i) {
    leases.push_back(std::make_unique<InstancePool<Net>::Lease>(pool.acquire()));
  }
  return leases;
}

TEST(InstancePoolTest, GrowsWithTheCallersAtOnceAndReleasesWhatStaysIdle) {
  struct Step {
    const char* what;
    long long advance_ms;  // before the step
    int at_once;           // leases held together, then all returned
    std::size_t created;   // instances afterwards
  };
  const std::vector<Step> steps = {
      {"five callers at once: five instances", 0, 5, 5},
      {"one caller soon after: the others are kept", 4000, 1, 5},
      {"one caller after the others idled 5 s: they go", 1001, 1, 1},
      {"more callers than the capacity: the capacity", 0, 12, 8},
      {"two callers, 3 s later", 3000, 2, 8},
      {"two callers, 3 s later: the six idle since go", 3000, 2, 2},
      {"one caller a minute later: the last returned is kept", 60000, 1, 1},
      {"none left idle below one", 60000, 1, 1},
  };
  CountingFactory factory;
  ManualClock clock;
  InstancePool<Net> pool(factory.make(), 8, clock.idling(5000));
  for (const Step& step : steps) {
    clock.advance(step.advance_ms);
    if (step.at_once <= 8) {
      Leases leases = hold(pool, step.at_once);
    } else {  // the callers beyond the capacity wait in line and are served in turn
      Leases leases = hold(pool, 8);
      std::vector<std::thread> beyond;
      for (int i = 8; i < step.at_once; ++i) {
        beyond.emplace_back([&] { auto lease = pool.acquire(); });
      }
      wait_for_line(pool, static_cast<std::size_t>(step.at_once - 8));
      leases.clear();
      for (std::thread& caller : beyond) caller.join();
    }
    EXPECT_EQ(pool.created(), step.created) << step.what;
  }
  EXPECT_EQ(*factory.made, 12) << "5, then 7 more for the crowd beyond the first";
}

TEST(InstancePoolTest, CallersThatKeepOverlappingKeepTheirInstances) {
  CountingFactory factory;
  ManualClock clock;
  InstancePool<Net> pool(factory.make(), 8, clock.idling(5000));
  { Leases crowd = hold(pool, 6); }
  // Three cameras keep calling together, a round each second: the instances they use stay
  // fresh while the other three age and go.
  for (int round = 0; round < 10; ++round) {
    clock.advance(1000);
    Leases three = hold(pool, 3);
  }
  EXPECT_EQ(pool.created(), 3u);
  EXPECT_EQ(*factory.made, 6) << "nothing reloaded";
}

TEST(InstancePoolTest, GrowingAndReleasingFromManyThreadsNeverSharesAnInstance) {
  CountingFactory factory;
  ManualClock clock;
  InstancePool<Net> pool(factory.make(), 6, clock.idling(2));
  std::vector<std::atomic<int>> in_use(4096);
  std::atomic<bool> shared{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        clock.advance(1);
        auto lease = pool.acquire();
        if (in_use[static_cast<std::size_t>(lease->id) % in_use.size()].fetch_add(1) != 0) {
          shared = true;
        }
        if ((i + t) % 7 == 0) std::this_thread::yield();
        in_use[static_cast<std::size_t>(lease->id) % in_use.size()].fetch_sub(1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_FALSE(shared);
  EXPECT_GE(pool.created(), 1u);
  EXPECT_LE(pool.created(), 6u);
}

}  // namespace
}  // namespace framelens
