#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "components/instance_pool.h"
#include "components/shared_model_cache.h"
#include "support/temp_dir.h"

namespace framelens {
namespace {

struct Net {
  explicit Net(int id) : id(id) {}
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

TEST(InstancePoolTest, FailedGrowthLeavesRoomForALaterTry) {
  CountingFactory factory;
  InstancePool<Net> pool(factory.make(), 2);
  auto held = pool.acquire();
  *factory.fail = true;
  EXPECT_THROW(pool.acquire(), std::runtime_error);
  EXPECT_EQ(pool.created(), 1u);
  *factory.fail = false;
  EXPECT_EQ(pool.acquire()->id, 2);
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
  EXPECT_EQ(a->capacity(), 2u);

  a.reset();
  b.reset();
  EXPECT_EQ(cache.live_pools(), 1u);
  auto again = cache.pool<Net>("weights-a", factory.make());
  EXPECT_EQ(*factory.made, 3) << "a released pool is loaded afresh";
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
}

}  // namespace
}  // namespace framelens
