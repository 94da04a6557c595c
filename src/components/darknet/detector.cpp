#include "components/darknet/detector.h"

#include <stdexcept>

#include "components/darknet/darknet_backend.h"
#include "components/runtime/frame_check.h"
#include "components/tracking/track_ids.h"

namespace framelens {

Detector::Detector(const std::string& cfg_path, const std::string& weights_path, int /*gpu_id*/,
                   int /*batch_size*/, InferenceTarget target, SharedModelCache* cache)
    : backend_(std::make_unique<DarknetBackend>(cfg_path, weights_path, target, cache)) {}

Detector::Detector(std::unique_ptr<DetectorBackend> backend) : backend_(std::move(backend)) {
  if (!backend_) throw std::invalid_argument("Detector needs a backend");
}

Detector::~Detector() = default;

std::vector<bbox_t> Detector::detect(const cv::Mat& frame, float threshold) {
  if (frame.empty()) throw std::runtime_error("Image is empty");
  check_detector_frame(frame, "Detector::detect");
  return backend_->detect(frame, threshold);
}

std::vector<bbox_t> Detector::tracking_id(std::vector<bbox_t> boxes, bool change_history,
                                          int frames_story, int max_dist) {
  const std::size_t window = frames_story > 0 ? static_cast<std::size_t>(frames_story) : 0;
  boxes = assign_track_ids(std::move(boxes), history_, window, max_dist, next_track_id_);
  if (change_history) remember_frame(history_, boxes, window);
  return boxes;
}

}  // namespace framelens
