// cv::dnn backend of the YOLOv6 model, read from an ONNX file.
#ifndef FRAMELENS_COMPONENTS_YOLOV6_ONNX_BACKEND_H
#define FRAMELENS_COMPONENTS_YOLOV6_ONNX_BACKEND_H

#include <string>

#include <opencv2/dnn.hpp>

#include "components/yolov6.h"

namespace framelens {

class Yolov6OnnxBackend final : public ObjectDetectorBackend {
 public:
  Yolov6OnnxBackend(const std::string& onnx_path, InferenceTarget target);
  void detect(const cv::Mat& frame, std::vector<Boxf>& detected, float score_threshold, float iou_threshold, unsigned int topk, unsigned int nms_kind) override;

 private:
  cv::dnn::Net net_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_YOLOV6_ONNX_BACKEND_H
