// Suppression of many boxes (the spatial-index pass) when a box has a finite corner and size but
// a far edge beyond the float range: its centre cannot be filed in a cell, so the pass must fall
// back to comparing with every kept box and give the plain greedy result. A case that fuzzing
// turned up (the sanitizer build reports the undefined conversion itself).
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "components/boxes/nms.h"

namespace framelens {
namespace {

// The greedy result, comparing each box with every kept box.
std::vector<int> plain_greedy(const std::vector<cv::Rect2f>& boxes, float threshold) {
  std::vector<int> kept;
  for (int i = 0; i < static_cast<int>(boxes.size()); ++i) {  // scores fall with the index
    bool suppressed = false;
    for (int k : kept) {
      suppressed = suppressed || intersection_over_union(boxes[i], boxes[k]) > threshold;
    }
    if (!suppressed) kept.push_back(i);
  }
  return kept;
}

TEST(NmsFarEdgesTest, BoxesReachingPastTheFloatRangeAmongMany) {
  const float big = 3e38f;  // big + big is infinite
  std::vector<cv::Rect2f> boxes{{big, 0, big, 10}, {big, 1, big, 10}, {-big, -big, big, big}};
  for (int i = 0; i < 40; ++i) {
    boxes.emplace_back(static_cast<float>(i % 8) * 12.0f, static_cast<float>(i / 8) * 12.0f, 20.0f,
                       20.0f);
  }
  std::vector<float> scores;
  for (std::size_t i = 0; i < boxes.size(); ++i) scores.push_back(1.0f - 0.01f * i);
  for (float threshold : {0.0f, 0.2f, 0.45f, 0.9f}) {
    EXPECT_EQ(nms_indices(boxes, scores, threshold), plain_greedy(boxes, threshold)) << threshold;
  }
}

}  // namespace
}  // namespace framelens
