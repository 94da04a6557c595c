// cv::dnn backend of the SCRFD model, read from an ONNX file.
#ifndef FRAMELENS_COMPONENTS_SCRFD_ONNX_BACKEND_H
#define FRAMELENS_COMPONENTS_SCRFD_ONNX_BACKEND_H

#include <string>

#include <opencv2/dnn.hpp>

#include "components/scrfd.h"

namespace framelens {

class ScrfdOnnxBackend final : public FaceDetectorBackend {
 public:
  ScrfdOnnxBackend(const std::string& onnx_path, InferenceTarget target);
  void detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected, float score_threshold, float iou_threshold, unsigned int topk) override;

 private:
  cv::dnn::Net net_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_SCRFD_ONNX_BACKEND_H
