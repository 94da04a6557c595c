#include "components/scrfd/scrfd.h"

#include <stdexcept>

#include "components/scrfd/scrfd_onnx_backend.h"

namespace framelens {

SCRFD::SCRFD(const std::string& onnx_path, unsigned int /*num_threads*/, InferenceTarget target,
             SharedModelCache* cache)
    : backend_(std::make_unique<ScrfdOnnxBackend>(onnx_path, target, cache)) {}

SCRFD::SCRFD(std::unique_ptr<FaceDetectorBackend> backend) : backend_(std::move(backend)) {
  if (!backend_) throw std::invalid_argument("SCRFD needs a backend");
}

SCRFD::~SCRFD() = default;

void SCRFD::detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
                   float score_threshold, float iou_threshold, unsigned int topk) {
  backend_->detect(frame, detected, score_threshold, iou_threshold, topk);
}

}  // namespace framelens
