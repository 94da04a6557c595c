// YOLOv6-format COCO detector (ONNX export: "images" in, [1, N, 85] out) on cv::dnn.
#ifndef FRAMELENS_COMPONENTS_YOLOV6_H
#define FRAMELENS_COMPONENTS_YOLOV6_H

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/inference_target.h"
#include "components/lite_types.h"

namespace framelens {

// Inference behind a YOLOv6; tests hand in scripted ones.
class ObjectDetectorBackend {
 public:
  virtual ~ObjectDetectorBackend() = default;
  virtual void detect(const cv::Mat& frame, std::vector<Boxf>& detected, float score_threshold,
                      float iou_threshold, unsigned int topk, unsigned int nms_kind) = 0;
};

class YOLOv6 {
 public:
  // Loads the model; throws a std::exception-derived error when it is missing or unusable.
  YOLOv6(const std::string& onnx_path, unsigned int num_threads = 1,
         InferenceTarget target = InferenceTarget::cpu());
  explicit YOLOv6(std::unique_ptr<ObjectDetectorBackend> backend);
  ~YOLOv6();
  YOLOv6(const YOLOv6&) = delete;
  YOLOv6& operator=(const YOLOv6&) = delete;

  // Appends the detections left after suppression, by score descending, in frame pixels.
  void detect(const cv::Mat& frame, std::vector<Boxf>& detected, float score_threshold = 0.25f,
              float iou_threshold = 0.45f, unsigned int topk = 100, unsigned int nms_kind = 0);

 private:
  std::unique_ptr<ObjectDetectorBackend> backend_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_YOLOV6_H
