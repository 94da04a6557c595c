// How a network finds the pool size its forward is worth (pool_size_search.h).
#include "components/xnnpack/pool_size_search.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace framelens {
namespace nhwc {
namespace {

// Runs forwards on the sizes the search asks for, timed by `forward_ms`, until it settles (or
// `most_forwards` pass); returns the sizes asked for, in order.
std::vector<std::size_t> run_search(PoolSizeSearch& search,
                                    const std::function<double(std::size_t)>& forward_ms,
                                    int most_forwards = 200) {
  std::vector<std::size_t> asked;
  for (int i = 0; i < most_forwards && !search.settled(); ++i) {
    asked.push_back(search.most());
    search.note(search.most(), forward_ms(search.most()));
  }
  return asked;
}

TEST(PoolSizeSearchTest, SmallerSizesAreAQuarterFewer) {
  const std::size_t from[] = {15, 11, 8, 6, 4, 3, 2, 1};
  const std::size_t to[] = {11, 8, 6, 4, 3, 2, 1, 1};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(PoolSizeSearch::smaller(from[i]), to[i]) << from[i];
}

TEST(PoolSizeSearchTest, SettlesOnTheFastestSize) {
  struct Case {
    const char* what;
    std::size_t limit;
    std::function<double(std::size_t)> ms;  // a forward's time on a pool of that size
    std::size_t settled_on;
  };
  // A forward of 160 steps: work that divides among the threads, plus the pool's meeting at
  // the end of every step, which grows with the threads.
  const auto small_network = [](std::size_t t) { return 4.0 / t + 0.05 * t; };
  const Case cases[] = {
      {"a small network's knee", 15, small_network, 8},  // 15: 1.02 ms; 11: 0.91; 8: 0.90; 6: 0.97
      {"every thread slows it", 15, [](std::size_t t) { return 1.0 + 0.1 * t; }, 1},
      {"every thread helps", 15, [](std::size_t t) { return 1.0 / t; }, 15},
      {"no faster below 8", 15, [](std::size_t t) { return t >= 8 ? 1.0 + t * 0.01 : 2.0; }, 8},
      {"one thread to give", 1, [](std::size_t) { return 1.0; }, 1},
  };
  for (const Case& c : cases) {
    PoolSizeSearch search(c.limit, 160);
    run_search(search, c.ms);
    EXPECT_TRUE(search.settled()) << c.what;
    EXPECT_EQ(search.most(), c.settled_on) << c.what;
  }
}

TEST(PoolSizeSearchTest, LongStepsKeepTheMostThreadsUnsearched) {
  PoolSizeSearch search(15, 100);
  // 20 ms over 100 steps: 0.2 ms a step, past the steps worth searching.
  const std::vector<std::size_t> asked = run_search(search, [](std::size_t) { return 20.0; });
  EXPECT_EQ(search.most(), 15u);
  EXPECT_EQ(asked, std::vector<std::size_t>(PoolSizeSearch::kForwardsPerSize, 15));
}

TEST(PoolSizeSearchTest, ForwardsGivenFewerThreadsDoNotMoveTheSearch) {
  PoolSizeSearch search(15, 160);
  // Other cameras leave every forward 4 threads: the search waits for one on 15.
  for (int i = 0; i < 50; ++i) search.note(4, 0.5);
  EXPECT_FALSE(search.settled());
  EXPECT_EQ(search.most(), 15u);
  // One slowed forward among those on a size does not decide: the fastest counts.
  for (std::size_t i = 0; i < PoolSizeSearch::kForwardsPerSize; ++i)
    search.note(15, i == 0 ? 9.0 : 1.0);
  EXPECT_EQ(search.most(), 11u);
  for (std::size_t i = 0; i < PoolSizeSearch::kForwardsPerSize; ++i)
    search.note(11, i == 0 ? 0.5 : 1.2);
  EXPECT_EQ(search.most(), 8u) << "11 threads once took 0.5 ms, faster than 15's 1.0";
  for (std::size_t i = 0; i < PoolSizeSearch::kForwardsPerSize; ++i) search.note(8, 0.7);
  EXPECT_TRUE(search.settled());
  EXPECT_EQ(search.most(), 11u);
}

TEST(PoolSizeSearchTest, SearchesAgainAfterManyForwards) {
  PoolSizeSearch search(15, 160);
  // Settled on 1 thread while other programs slowed every pool.
  run_search(search, [](std::size_t t) { return 1.0 + 0.1 * static_cast<double>(t); });
  ASSERT_EQ(search.most(), 1u);
  for (std::size_t i = 1; i < PoolSizeSearch::kForwardsBeforeSearchingAgain; ++i) {
    search.note(1, 2.5);
  }
  EXPECT_TRUE(search.settled());
  search.note(1, 2.5);
  EXPECT_FALSE(search.settled());
  // The load has gone: every thread helps again.
  run_search(search, [](std::size_t t) { return 1.0 / static_cast<double>(t); });
  EXPECT_EQ(search.most(), 15u);
}

}  // namespace
}  // namespace nhwc
}  // namespace framelens
