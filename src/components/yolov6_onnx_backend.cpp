#include "components/yolov6_onnx_backend.h"

#include <stdexcept>

namespace framelens {

Yolov6OnnxBackend::Yolov6OnnxBackend(const std::string& onnx_path, InferenceTarget target)
    : net_(cv::dnn::readNetFromONNX(onnx_path)) {
  if (net_.empty()) throw std::runtime_error("ONNX model is empty: " + onnx_path);
  net_.setPreferableBackend(target.backend);
  net_.setPreferableTarget(target.target);
}

void Yolov6OnnxBackend::detect(const cv::Mat&, std::vector<Boxf>&, float, float, unsigned int, unsigned int) {
  throw std::logic_error("Yolov6OnnxBackend::detect: not built yet");
}

}  // namespace framelens
