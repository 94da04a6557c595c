// Greedy non-maximum suppression on axis-aligned boxes, shared by every detector.
#ifndef FRAMELENS_COMPONENTS_NMS_H
#define FRAMELENS_COMPONENTS_NMS_H

#include <cstddef>
#include <functional>
#include <limits>
#include <vector>

#include <opencv2/core/types.hpp>

namespace framelens {

// Intersection over union; 0 for boxes without area.
float intersection_over_union(const cv::Rect2f& a, const cv::Rect2f& b);

// Indices of the boxes that survive, best score first (ties keep input order). A box is dropped
// when its IoU with a better kept box exceeds iou_threshold; with class_ids given, only boxes of
// the same class suppress each other. At most max_keep indices are returned.
std::vector<int> nms_indices(const std::vector<cv::Rect2f>& boxes, const std::vector<float>& scores,
                             float iou_threshold, const std::vector<int>* class_ids = nullptr,
                             std::size_t max_keep = std::numeric_limits<std::size_t>::max());

// Runs job(i) once for every i in [0, count), on whatever threads it has, and returns when all
// are done.
using ParallelJobs =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& job)>;

// The same indices as nms_indices with class_ids, the classes suppressed each on its own through
// `jobs` (boxes of different classes never suppress each other, so the classes are independent)
// and the survivors merged back in score order. Without `jobs`, nms_indices itself.
std::vector<int> nms_indices_by_class(
    const std::vector<cv::Rect2f>& boxes, const std::vector<float>& scores, float iou_threshold,
    const std::vector<int>& class_ids, const ParallelJobs& jobs,
    std::size_t max_keep = std::numeric_limits<std::size_t>::max());

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_NMS_H
