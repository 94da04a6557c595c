#include "components/flow_tracker.h"

#include <stdexcept>

namespace framelens {

FlowTracker::FlowTracker(int gpu_id) : gpu_id_(gpu_id) {}

void FlowTracker::seed(const cv::Mat&, std::vector<bbox_t>) {
  throw std::logic_error("FlowTracker::seed: not built yet");
}

std::vector<bbox_t> FlowTracker::advance(const cv::Mat&) {
  throw std::logic_error("FlowTracker::advance: not built yet");
}

}  // namespace framelens
