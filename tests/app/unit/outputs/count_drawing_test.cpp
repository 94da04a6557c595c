// Object zones and lines on annotated frames: their labels, and where they are drawn.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "outputs/count_drawing.h"

namespace framelens::app {
namespace {

TEST(CountDrawing, LabelsCarryTheCounts) {
  ObjectZoneView zone{"walkway", {}, 3, 7};
  LineView line{"middle", {}, 2, 5};
  EXPECT_EQ(object_zone_label(zone), "walkway: 3");
  EXPECT_EQ(line_label(line), "middle in 2 / out 5");
}

TEST(CountDrawing, ZonesAndLinesAreDrawnWhereTheyLie) {
  cv::Mat canvas(200, 300, CV_8UC3, cv::Scalar::all(0));
  const ObjectZoneView zone{"z", {{20, 120}, {120, 120}, {120, 180}, {20, 180}}, 1, 1};
  const LineView line{"l", CountingLine{{200, 10}, {200, 190}, {250, 100}, 8.0}, 0, 0};
  draw_counts(canvas, {zone}, {line});
  const auto drawn = [&](int x, int y) { return canvas.at<cv::Vec3b>(y, x) != cv::Vec3b(0, 0, 0); };
  EXPECT_TRUE(drawn(70, 180));   // the zone's bottom edge
  EXPECT_TRUE(drawn(20, 150));   // its left edge
  EXPECT_TRUE(drawn(200, 150));  // the line
  EXPECT_FALSE(drawn(70, 160));  // inside the zone stays as it was: outlined, not filled
  EXPECT_FALSE(drawn(150, 60));  // away from both
  // The arrow points to the "in" side (right of the line), not the other.
  EXPECT_TRUE(drawn(215, 100));
  EXPECT_FALSE(drawn(185, 100));
}

}  // namespace
}  // namespace framelens::app
