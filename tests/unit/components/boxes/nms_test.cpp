#include <gtest/gtest.h>

#include "components/boxes/nms.h"

namespace framelens {
namespace {

TEST(NmsTest, IntersectionOverUnion) {
  EXPECT_FLOAT_EQ(intersection_over_union({0, 0, 10, 10}, {0, 0, 10, 10}), 1.0f);
  EXPECT_FLOAT_EQ(intersection_over_union({0, 0, 10, 10}, {5, 0, 10, 10}), 50.0f / 150.0f);
  EXPECT_FLOAT_EQ(intersection_over_union({0, 0, 10, 10}, {10, 0, 10, 10}), 0.0f);
  EXPECT_FLOAT_EQ(intersection_over_union({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0f);
}

TEST(NmsTest, KeepsBestOfOverlapsInScoreOrder) {
  const std::vector<cv::Rect2f> boxes{{0, 0, 10, 10}, {1, 1, 10, 10}, {50, 50, 10, 10}};
  const std::vector<float> scores{0.5f, 0.9f, 0.7f};
  EXPECT_EQ(nms_indices(boxes, scores, 0.45f), (std::vector<int>{1, 2}));
  EXPECT_EQ(nms_indices(boxes, scores, 0.45f, nullptr, 1), (std::vector<int>{1}));
  EXPECT_EQ(nms_indices(boxes, scores, 0.99f), (std::vector<int>{1, 2, 0}));
}

TEST(NmsTest, ClassAwareKeepsOtherClasses) {
  const std::vector<cv::Rect2f> boxes{{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}};
  const std::vector<float> scores{0.9f, 0.8f, 0.7f};
  const std::vector<int> classes{2, 0, 2};
  EXPECT_EQ(nms_indices(boxes, scores, 0.45f, &classes), (std::vector<int>{0, 1}));
  EXPECT_THROW(nms_indices(boxes, {0.1f}, 0.45f), std::invalid_argument);
}

}  // namespace
}  // namespace framelens
