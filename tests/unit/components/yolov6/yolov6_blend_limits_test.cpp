// Blending suppression (kind 1) at its limits: a box that absorbs nothing keeps its edges to the
// bit, so one on the frame's edge stays inside the frame, and an infinite score from a damaged
// model leaves the box's own edges rather than edges that are not a number. Cases that fuzzing
// turned up.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "components/yolov6/yolov6_decode.h"

namespace framelens {
namespace {

Yolov6Detection detection(float x1, float y1, float x2, float y2, float score, unsigned int label) {
  Yolov6Detection d;
  d.x1 = x1, d.y1 = y1, d.x2 = x2, d.y2 = y2, d.score = score, d.label = label;
  return d;
}

TEST(Yolov6BlendLimitsTest, ALoneBoxKeepsItsEdgesExactly) {
  // A box reaching the right and bottom edges of a 1614x685 frame.
  const Yolov6Detection lone = detection(633.75f, 427.045f, 1614.0f, 685.0f, 0.761707f, 2);
  const std::vector<Yolov6Detection> out = suppress_yolov6({lone}, 0.45f, 100, kYolov6BlendNms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x1, lone.x1);
  EXPECT_EQ(out[0].y1, lone.y1);
  EXPECT_EQ(out[0].x2, 1614.0f);
  EXPECT_EQ(out[0].y2, 685.0f);
  // Likewise for many scores and edges: none moves by a rounding.
  for (int i = 1; i < 2000; ++i) {
    const float score = 0.5f + static_cast<float>(i) / 4001.0f;
    const float edge = 16.0f + static_cast<float>(i) * 1.37f;
    const std::vector<Yolov6Detection> one =
        suppress_yolov6({detection(1.0f, 2.0f, edge, edge, score, 0)}, 0.45f, 100, kYolov6BlendNms);
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(one[0].x2, edge) << score;
  }
}

TEST(Yolov6BlendLimitsTest, AnInfiniteScoreKeepsTheBoxesOwnEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Yolov6Detection> in{detection(0, 0, 207.9f, 3790, inf, 1),
                                        detection(5, 0, 210, 3790, 0.9f, 1)};
  const std::vector<Yolov6Detection> out = suppress_yolov6(in, 0.45f, 100, kYolov6BlendNms);
  ASSERT_EQ(out.size(), 1u);  // the second is absorbed
  EXPECT_EQ(out[0].score, inf);
  EXPECT_EQ(out[0].x1, 0.0f);
  EXPECT_EQ(out[0].y1, 0.0f);
  EXPECT_EQ(out[0].x2, 207.9f);
  EXPECT_EQ(out[0].y2, 3790.0f);
}

}  // namespace
}  // namespace framelens
