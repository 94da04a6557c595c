// occupancy.png: a row per zone up to its stated most, then one saying how many are left out.
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "events/camera_events.h"
#include "outputs/occupancy_report.h"

namespace framelens::app {
namespace {

TEST(OccupancyChart, DrawsAtMostItsRowsAndSaysHowManyAreLeftOut) {
  // Cameras of many zones each: the chart stops at kMostChartZones rows and one more.
  const struct {
    std::size_t zones;
    int rows;
  } cases[] = {{1, 1},
               {kMostChartZones, static_cast<int>(kMostChartZones)},
               {kMostChartZones + 1, static_cast<int>(kMostChartZones) + 1},
               {22000, static_cast<int>(kMostChartZones) + 1}};
  const cv::Mat one_row = draw_occupancy_chart(std::vector<ZoneReport>(1));
  for (const auto& c : cases) {
    std::vector<ZoneReport> zones(c.zones);
    for (std::size_t i = 0; i < zones.size(); ++i) zones[i].camera = static_cast<int>(i / 256);
    const cv::Mat chart = draw_occupancy_chart(zones);
    EXPECT_EQ(chart.cols, one_row.cols) << c.zones;
    EXPECT_EQ(chart.rows, one_row.rows + (c.rows - 1) * 28) << c.zones;
  }
}

}  // namespace
}  // namespace framelens::app
