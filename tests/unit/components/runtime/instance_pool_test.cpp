// The pool of loaded instances behind one shared network: growth, waiting in line, failures.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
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

}  // namespace
}  // namespace framelens
