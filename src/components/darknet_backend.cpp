#include "components/darknet_backend.h"

#include <stdexcept>

namespace framelens {

DarknetBackend::DarknetBackend(const std::string& cfg_path, const std::string& weights_path,
                               InferenceTarget target)
    : net_(cv::dnn::readNetFromDarknet(cfg_path, weights_path)) {
  if (net_.empty()) throw std::runtime_error("darknet network is empty: " + cfg_path);
  net_.setPreferableBackend(target.backend);
  net_.setPreferableTarget(target.target);
}

std::vector<bbox_t> DarknetBackend::detect(const cv::Mat&, float) {
  throw std::logic_error("DarknetBackend::detect: not built yet");
}

}  // namespace framelens
