// Greedy suppression written the obvious way, the reference the fast suppression must match:
// best score first (ties in input order), each candidate against every kept box of its class.
#ifndef FRAMELENS_TESTS_SUPPORT_GREEDY_NMS_H
#define FRAMELENS_TESTS_SUPPORT_GREEDY_NMS_H

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include <opencv2/core/types.hpp>

#include "components/boxes/nms.h"

namespace framelens::testing {

inline std::vector<int> greedy_nms(const std::vector<cv::Rect2f>& boxes,
                                   const std::vector<float>& scores, float iou,
                                   const std::vector<int>* classes = nullptr,
                                   std::size_t max_keep = std::numeric_limits<std::size_t>::max()) {
  std::vector<int> order;
  for (int i = 0; i < static_cast<int>(boxes.size()); ++i) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scores[a] > scores[b]; });
  std::vector<int> kept;
  for (int c : order) {
    if (kept.size() >= max_keep) break;
    bool drop = false;
    for (int k : kept) {
      if (classes && (*classes)[c] != (*classes)[k]) continue;
      if (intersection_over_union(boxes[c], boxes[k]) > iou) drop = true;
    }
    if (!drop) kept.push_back(c);
  }
  return kept;
}

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_GREEDY_NMS_H
