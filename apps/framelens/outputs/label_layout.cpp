/*
 * Places label rectangles greedily: each label is settled in input order against the ones already
 * placed, and those do not move again. Candidates go through fit_inside before their overlaps are
 * measured, so the scores are for final positions.
 */
#include "outputs/label_layout.h"

#include <algorithm>
#include <array>

namespace framelens::app {

cv::Rect fit_inside(cv::Rect rect, cv::Size frame_size) {
  // A label 120 wide at x 30 in a frame 100 wide gives min(30, -20) = -20, then 0.
  rect.x = std::max(0, std::min(rect.x, frame_size.width - rect.width));
  rect.y = std::max(0, std::min(rect.y, frame_size.height - rect.height));
  return rect;
}

std::vector<cv::Rect> place_labels(const std::vector<LabelRequest>& labels, cv::Size frame_size) {
  std::vector<cv::Rect> placed;
  placed.reserve(labels.size());
  for (const LabelRequest& label : labels) {
    const int x = label.box.x;
    const std::array<cv::Rect, 3> candidates = {
        fit_inside(cv::Rect(cv::Point(x, label.box.y - label.size.height), label.size), frame_size),
        fit_inside(cv::Rect(cv::Point(x, label.box.y + label.box.height), label.size), frame_size),
        fit_inside(cv::Rect(cv::Point(x, label.box.y), label.size), frame_size),
    };
    cv::Rect best = candidates[0];
    long long best_overlap = -1;
    for (const cv::Rect& candidate : candidates) {
      long long overlap = 0;
      for (const cv::Rect& other : placed) overlap += (candidate & other).area();
      // Strict less-than keeps the earlier candidate on a tie; the -1 start lets the first one in
      // whatever its overlap.
      if (best_overlap < 0 || overlap < best_overlap) {
        best = candidate;
        best_overlap = overlap;
      }
      if (overlap == 0) break;
    }
    placed.push_back(best);
  }
  return placed;
}

}  // namespace framelens::app
