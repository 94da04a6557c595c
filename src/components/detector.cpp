#include "components/detector.h"

#include <stdexcept>

#include "components/darknet_backend.h"

namespace framelens {

Detector::Detector(const std::string& cfg_path, const std::string& weights_path, int /*gpu_id*/,
                   int /*batch_size*/, InferenceTarget target)
    : backend_(std::make_unique<DarknetBackend>(cfg_path, weights_path, target)) {}

Detector::Detector(std::unique_ptr<DetectorBackend> backend) : backend_(std::move(backend)) {
  if (!backend_) throw std::invalid_argument("Detector needs a backend");
}

Detector::~Detector() = default;

std::vector<bbox_t> Detector::detect(const cv::Mat& frame, float threshold) {
  if (frame.empty()) throw std::runtime_error("Image is empty");
  return backend_->detect(frame, threshold);
}

std::vector<bbox_t> Detector::tracking_id(std::vector<bbox_t>, bool, int, int) {
  throw std::logic_error("Detector::tracking_id: not built yet");
}

}  // namespace framelens
