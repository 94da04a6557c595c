#include "components/nms.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace framelens {

float intersection_over_union(const cv::Rect2f& a, const cv::Rect2f& b) {
  const float left = std::max(a.x, b.x);
  const float top = std::max(a.y, b.y);
  const float right = std::min(a.x + a.width, b.x + b.width);
  const float bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return 0.0f;
  const float intersection = (right - left) * (bottom - top);
  const float united = a.area() + b.area() - intersection;
  return united > 0.0f ? intersection / united : 0.0f;
}

std::vector<int> nms_indices(const std::vector<cv::Rect2f>& boxes, const std::vector<float>& scores,
                             float iou_threshold, const std::vector<int>* class_ids,
                             std::size_t max_keep) {
  if (scores.size() != boxes.size() || (class_ids && class_ids->size() != boxes.size())) {
    throw std::invalid_argument("nms_indices: boxes, scores and classes differ in length");
  }
  std::vector<int> order(boxes.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });

  std::vector<int> kept;
  for (int candidate : order) {
    if (kept.size() >= max_keep) break;
    bool suppressed = false;
    for (int survivor : kept) {
      if (class_ids && (*class_ids)[candidate] != (*class_ids)[survivor]) continue;
      if (intersection_over_union(boxes[candidate], boxes[survivor]) > iou_threshold) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(candidate);
  }
  return kept;
}

}  // namespace framelens
