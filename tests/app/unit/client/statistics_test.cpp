// The median and the nearest-rank percentile.
#include <vector>

#include <gtest/gtest.h>

#include "client/statistics.h"

namespace framelens::app {
namespace {

// Checks the median and the nearest-rank percentile, with 0 as the result for empty input.
TEST(Percentiles, MedianAndNearestRank) {
  EXPECT_EQ(median({}), 0.0);
  EXPECT_EQ(median({3.0}), 3.0);
  EXPECT_EQ(median({5.0, 1.0, 3.0}), 3.0);
  EXPECT_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
  std::vector<double> hundred;
  // Filled in falling order, so a percentile taken without sorting would fail.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(percentile(hundred, 95.0), 95.0);
  std::vector<double> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  // The rank is 95% of 20, which is 19, so the 19th value counts, without interpolation.
  EXPECT_EQ(percentile(twenty, 95.0), 19.0);
  EXPECT_EQ(percentile({7.0}, 95.0), 7.0);
  EXPECT_EQ(percentile({}, 95.0), 0.0);
  EXPECT_EQ(percentile({1.0, 2.0}, 100.0), 2.0);
}

}  // namespace
}  // namespace framelens::app
