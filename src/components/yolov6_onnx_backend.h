// cv::dnn backend of the YOLOv6-format model, read from an ONNX file.
#ifndef FRAMELENS_COMPONENTS_YOLOV6_ONNX_BACKEND_H
#define FRAMELENS_COMPONENTS_YOLOV6_ONNX_BACKEND_H

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "components/letterbox.h"
#include "components/onnx_net.h"
#include "components/yolov6.h"
#include "components/yolov6_decode.h"

namespace framelens {

// The YOLOv6 export's input: RGB, x / 255, letterboxed centrally with grey 114.
inline BlobStyle yolov6_blob_style() {
  return {true, 114, 0.0f, 1.0f / 255.0f};
}

// The input size of a real YOLOv6 export, used when the model file leaves it open.
constexpr int kYolov6DefaultInput = 640;

class Yolov6OnnxBackend final : public ObjectDetectorBackend {
 public:
  // Reads the model and runs it once on a blank input; throws std::runtime_error naming the file
  // unless it takes one [1, 3, H, W] float image and gives one [1, N, 5 + classes] output.
  Yolov6OnnxBackend(const std::string& onnx_path, InferenceTarget target);
  // Not safe for two calls at once: the blob and outputs are reused from call to call.
  void detect(const cv::Mat& frame, std::vector<Boxf>& detected, float score_threshold,
              float iou_threshold, unsigned int topk, unsigned int nms_kind) override;

  cv::Size input_size() const { return letterbox_.input(); }
  int rows() const { return rows_; }
  int columns() const { return columns_; }

 private:
  std::string what_;
  OnnxNet model_;
  LetterboxBlob letterbox_;
  std::vector<std::vector<int>> output_shapes_;
  int output_ = -1;  // which output holds the rows
  int rows_ = 0;
  int columns_ = 0;
  std::vector<cv::Mat> outputs_;
  std::vector<Yolov6Detection> detections_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_YOLOV6_ONNX_BACKEND_H
