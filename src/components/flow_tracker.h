// Follows boxes from one frame to the next with sparse pyramidal Lucas-Kanade optical flow.
#ifndef FRAMELENS_COMPONENTS_FLOW_TRACKER_H
#define FRAMELENS_COMPONENTS_FLOW_TRACKER_H

#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/bbox.h"

namespace framelens {

class FlowTracker {
 public:
  static constexpr int kWindowSize = 15;
  static constexpr int kPyramidLevels = 3;
  static constexpr int kIterations = 8000;
  static constexpr float kErrorLimit = 60.0f;

  explicit FlowTracker(int gpu_id = 0);

  // Keeps the boxes and the frame (in grey) as the start of the next advance().
  void seed(const cv::Mat& frame, std::vector<bbox_t> boxes);

  // The kept boxes followed onto frame, each moved by the shift of its centre; a box whose flow
  // fails is dropped until the next seed(). Never seeded: empty. Kept frame of another size:
  // the kept boxes unmoved. frame then becomes the kept frame.
  std::vector<bbox_t> advance(const cv::Mat& frame);

 private:
  int gpu_id_;
  cv::Mat previous_grey_;
  std::vector<bbox_t> boxes_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_FLOW_TRACKER_H
