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
#include "components/runtime/shared_model_cache.h"
#include "support/temp_dir.h"

namespace framelens {
namespace {

struct Net {
  explicit Net(int instance_id) : id(instance_id) {}
  int id;
};

struct CountingFactory {
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  InstancePool<Net>::Factory make() const {
    return [made = made, fail = fail] {
      if (*fail) throw std::runtime_error("cannot load");
      return std::make_unique<Net>(++*made);
    };
  }
};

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

// Waits until `count` callers stand in line.
void wait_for_line(const InstancePool<Net>& pool, std::size_t count) {
  while (pool.waiting() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

TEST(SharedModelCacheTest, SameKeySharesAPoolUntilTheLastUserGoes) {
  SharedModelCache cache(2);
  CountingFactory factory;
  auto a = cache.pool<Net>("weights-a", factory.make());
  auto b = cache.pool<Net>("weights-a", factory.make());
  auto c = cache.pool<Net>("weights-b", factory.make());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(*factory.made, 2);
  EXPECT_EQ(cache.live_pools(), 2u);
  EXPECT_EQ(cache.live_instances(), 2u);
  EXPECT_EQ(a->capacity(), 2u);
  {
    auto first = a->acquire();
    auto second = b->acquire();  // the same pool grows
    EXPECT_EQ(cache.live_instances(), 3u);
  }

  a.reset();
  b.reset();
  EXPECT_EQ(cache.live_pools(), 1u);
  EXPECT_EQ(cache.live_instances(), 1u);
  auto again = cache.pool<Net>("weights-a", factory.make());
  EXPECT_EQ(*factory.made, 4) << "a released pool is loaded afresh";
}

TEST(SharedModelCacheTest, FilesKeyFollowsTheFileOnDisk) {
  testing::TempDir dir;
  const auto file = dir.path() / "model.onnx";
  testing::write_file(file, "abc");
  const std::string key = model_files_key({file.string()});
  EXPECT_EQ(model_files_key({(dir.path() / "." / "model.onnx").string()}), key);
  testing::write_file(file, "abcd");
  EXPECT_NE(model_files_key({file.string()}), key);
  EXPECT_THROW(model_files_key({(dir.path() / "missing").string()}), std::runtime_error);
}

TEST(SharedModelCacheTest, DefaultCapacityIsAtLeastOne) {
  EXPECT_GE(default_pool_capacity(), 1u);
  EXPECT_GE(default_pool_capacity(std::uintmax_t{1} << 40), 1u);
}

TEST(SharedModelCacheTest, CapacityFollowsTheCoresTheThreadsAndTheModelSize) {
  constexpr std::uintmax_t kMb = 1 << 20;
  // Small networks: as many instances as cores, whatever OpenCV's thread count.
  EXPECT_EQ(pool_capacity_for(4 * kMb, 15, 15), 15u);
  EXPECT_EQ(pool_capacity_for(4 * kMb, 15, 1), 15u);
  EXPECT_EQ(pool_capacity_for(0, 15, 15), 15u) << "unknown size";
  EXPECT_EQ(pool_capacity_for(4 * kMb, 2, 2), 2u);
  // yolov4 (246 MB of weights): eight within the budget...
  EXPECT_EQ(pool_capacity_for(246 * kMb, 15, 15), 8u);
  EXPECT_EQ(pool_capacity_for(246 * kMb, 15, 4), 8u);
  EXPECT_EQ(pool_capacity_for(246 * kMb, 32, 32), 8u);
  // ...unless OpenCV runs each forward on fewer threads: then enough to cover the cores.
  EXPECT_EQ(pool_capacity_for(246 * kMb, 15, 1), 15u);
  EXPECT_EQ(pool_capacity_for(246 * kMb, 32, 2), 16u);
  EXPECT_EQ(pool_capacity_for(246 * kMb, 2, 2), 2u) << "never more than the cores";
  // Beyond the budget on its own: one, or what covering the cores takes.
  EXPECT_EQ(pool_capacity_for(4096 * kMb, 15, 15), 1u);
  EXPECT_EQ(pool_capacity_for(4096 * kMb, 15, 5), 3u);
  EXPECT_EQ(pool_capacity_for(4 * kMb, 0, 0), 1u);
}

TEST(SharedModelCacheTest, AutomaticCapacityIsChosenPerModelAFixedOneForAll) {
  CountingFactory factory;
  SharedModelCache automatic;
  EXPECT_EQ(automatic.pool<Net>("big", factory.make(), std::uintmax_t{1} << 40)->capacity(),
            default_pool_capacity(std::uintmax_t{1} << 40));
  EXPECT_EQ(automatic.pool<Net>("small", factory.make(), 1000)->capacity(),
            default_pool_capacity(1000));
  SharedModelCache fixed(3);
  EXPECT_EQ(fixed.pool<Net>("big", factory.make(), std::uintmax_t{1} << 40)->capacity(), 3u);
}

}  // namespace
}  // namespace framelens
