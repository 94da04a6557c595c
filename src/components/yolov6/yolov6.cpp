#include "components/yolov6/yolov6.h"

#include <stdexcept>

#include "components/yolov6/yolov6_onnx_backend.h"

namespace framelens {

YOLOv6::YOLOv6(const std::string& onnx_path, unsigned int /*num_threads*/, InferenceTarget target,
               SharedModelCache* cache)
    : backend_(std::make_unique<Yolov6OnnxBackend>(onnx_path, target, cache)) {}

YOLOv6::YOLOv6(std::unique_ptr<ObjectDetectorBackend> backend) : backend_(std::move(backend)) {
  if (!backend_) throw std::invalid_argument("YOLOv6 needs a backend");
}

YOLOv6::~YOLOv6() = default;

void YOLOv6::detect(const cv::Mat& frame, std::vector<Boxf>& detected, float score_threshold,
                    float iou_threshold, unsigned int topk, unsigned int nms_kind) {
  backend_->detect(frame, detected, score_threshold, iou_threshold, topk, nms_kind);
}

}  // namespace framelens
