#include "components/scrfd_onnx_backend.h"

#include <stdexcept>

namespace framelens {

ScrfdOnnxBackend::ScrfdOnnxBackend(const std::string& onnx_path, InferenceTarget target)
    : net_(cv::dnn::readNetFromONNX(onnx_path)) {
  if (net_.empty()) throw std::runtime_error("ONNX model is empty: " + onnx_path);
  net_.setPreferableBackend(target.backend);
  net_.setPreferableTarget(target.target);
}

void ScrfdOnnxBackend::detect(const cv::Mat&, std::vector<BoxfWithLandmarksType>&, float, float, unsigned int) {
  throw std::logic_error("ScrfdOnnxBackend::detect: not built yet");
}

}  // namespace framelens
