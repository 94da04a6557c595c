// Counting lines: the side of a point, paths that meet the segment, and crossings with the
// margin against jitter, as tables of anchor paths.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "zones/line_crossing.h"

namespace framelens::app {
namespace {

// A vertical line x = 100 from y = 0 to y = 100; "in" is to the right.
const CountingLine kDoor{{100, 0}, {100, 100}, {150, 50}, 5.0};

TEST(LineCrossing, SignedDistanceFollowsTheInSide) {
  EXPECT_DOUBLE_EQ(signed_distance(kDoor, {130, 50}), 30.0);
  EXPECT_DOUBLE_EQ(signed_distance(kDoor, {90, 500}), -10.0);  // the extension counts too
  CountingLine flipped = kDoor;
  flipped.in_point = {0, 50};
  EXPECT_DOUBLE_EQ(signed_distance(flipped, {130, 50}), -30.0);
  const CountingLine dot{{5, 5}, {5, 5}, {9, 9}, 0.0};
  EXPECT_DOUBLE_EQ(signed_distance(dot, {0, 0}), 0.0);
}

TEST(LineCrossing, PathMeetsSegmentTable) {
  struct Case {
    cv::Point2d p, q;
    bool meets;
  };
  const Case cases[] = {
      {{50, 50}, {150, 50}, true},     // straight through the middle
      {{150, 10}, {50, 90}, true},     // slanting back
      {{50, 150}, {150, 150}, false},  // below the segment's end
      {{50, -20}, {150, -20}, false},  // above its start
      {{50, 50}, {90, 50}, false},     // stops short
      {{100, 20}, {100, 80}, false},   // along the line
      {{50, 0}, {150, 0}, false},      // through an end point exactly
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_meets_segment(kDoor, c.p, c.q), c.meets) << c.p << " -> " << c.q;
  }
}

TEST(LineCrossing, AnchorPathsTable) {
  struct Case {
    std::string what;
    std::vector<cv::Point2d> path;
    std::vector<std::string> crossings;  // at each step: "", "in" or "out"
  };
  const Case cases[] = {
      {"crossing in", {{80, 50}, {120, 50}}, {"", "in"}},
      {"crossing out", {{120, 50}, {80, 50}}, {"", "out"}},
      {"in and back out", {{80, 50}, {120, 50}, {80, 60}}, {"", "in", "out"}},
      {"touching the line and turning back", {{80, 50}, {100, 50}, {80, 50}}, {"", "", ""}},
      {"jitter within the margin",
       {{80, 50}, {98, 50}, {103, 50}, {97, 50}, {104, 50}, {96, 50}},
       {"", "", "", "", "", ""}},
      {"jitter, then through",
       {{80, 50}, {98, 50}, {103, 50}, {97, 50}, {104, 50}, {110, 50}},
       {"", "", "", "", "", "in"}},
      {"past the segment's end", {{80, 150}, {120, 150}, {80, 150}}, {"", "", ""}},
      {"around the end, then through", {{80, 150}, {120, 150}, {80, 40}}, {"", "", "out"}},
      {"first seen on the line", {{101, 50}, {120, 50}, {80, 50}}, {"", "", "out"}},
      {"standing still", {{120, 50}, {120, 50}, {120, 50}}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    LineTrack track;
    ASSERT_EQ(c.path.size(), c.crossings.size()) << c.what;
    for (std::size_t i = 0; i < c.path.size(); ++i) {
      const auto crossing = track.observe(kDoor, c.path[i]);
      EXPECT_EQ(crossing ? cross_direction_name(*crossing) : "", c.crossings[i])
          << c.what << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace framelens::app
