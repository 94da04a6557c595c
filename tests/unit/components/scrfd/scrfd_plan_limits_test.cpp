// Planning SCRFD levels from output shapes whose numbers come near the largest int: the channel
// counts of many anchors and the grids of a very large input are worked out without overflow.
// Cases that fuzzing turned up (the sanitizer build of this suite reports the overflow itself).
#include <climits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "components/scrfd/scrfd_decode.h"

namespace framelens {
namespace {

using Shapes = std::vector<std::vector<int>>;

TEST(ScrfdPlanLimitsTest, ChannelCountsOfVeryManyAnchors) {
  // 3e8 anchors would need 3e9 landmark channels, more than an int holds: not a level.
  const int many = 300'000'000;
  EXPECT_THROW(
      plan_scrfd_levels({{1, many, 1, 1}, {1, 4 * many, 1, 1}, {1, INT_MAX, 1, 1}}, {8, 8}),
      std::runtime_error);
  // 2e8 anchors fit: 2e9 landmark channels.
  const int fitting = 200'000'000;
  const std::vector<ScrfdLevel> levels = plan_scrfd_levels(
      {{1, fitting, 1, 1}, {1, 4 * fitting, 1, 1}, {1, 10 * fitting, 1, 1}}, {8, 8});
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].anchors, fitting);
  EXPECT_EQ(levels[0].stride, 8);
  EXPECT_EQ(levels[0].landmark_output, 2);
}

TEST(ScrfdPlanLimitsTest, GridsOfTheLargestInput) {
  // An input of INT_MAX pixels a side has grids of 2^30 cells at stride 2.
  const int grid = 1 << 30;
  const Shapes maps{{1, 1, grid, grid}, {1, 4, grid, grid}, {1, 10, grid, grid}};
  const std::vector<ScrfdLevel> levels = plan_scrfd_levels(maps, {INT_MAX, INT_MAX});
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].stride, 2);
  EXPECT_EQ(levels[0].height, grid);
  EXPECT_EQ(levels[0].width, grid);
  // Rows at stride 8 of such an input: 2^28 x 2^28 cells, which no row count matches.
  EXPECT_THROW(plan_scrfd_levels({{1 << 20, 1}, {1 << 20, 4}, {1 << 20, 10}}, {INT_MAX, INT_MAX}),
               std::runtime_error);
}

}  // namespace
}  // namespace framelens
