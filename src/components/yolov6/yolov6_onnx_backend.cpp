#include "components/yolov6/yolov6_onnx_backend.h"

#include <stdexcept>

#include "components/onnx/onnx_model_pool.h"
#include "components/onnx/onnx_shape.h"
#include "components/runtime/frame_check.h"
#include "components/xnnpack/thread_policy.h"

namespace framelens {
Yolov6Instance::Yolov6Instance(const std::string& onnx_path, InferenceTarget target,
                               const std::string& what, bool opencv_forced,
                               nhwc::SharedWeights* shared_weights)
    : what_(what),
      model_(onnx_path, target, what_, {kYolov6DefaultInput, kYolov6DefaultInput},
             yolov6_blob_style(), opencv_forced, shared_weights) {
  model_.run(outputs_);
  output_shapes_ = float_output_shapes(outputs_, what_);
  for (std::size_t i = 0; i < output_shapes_.size(); ++i) {
    int rows = 0, columns = 0;
    if (!yolov6_rows_shape(output_shapes_[i], rows, columns)) continue;
    if (output_ >= 0) {
      output_ = -1;
      break;
    }
    output_ = static_cast<int>(i);
    rows_ = rows;
    columns_ = columns;
  }
  if (output_ < 0) {
    throw std::runtime_error(what_ + ": outputs " + describe_shapes(output_shapes_) +
                             "; one [1,N,5+classes] output expected");
  }
}

void Yolov6Instance::detect(const cv::Mat& frame, std::vector<Boxf>& detected,
                            float score_threshold, float iou_threshold, unsigned int topk,
                            unsigned int nms_kind) {
  const LetterboxGeometry& geometry = model_.run(frame, outputs_);
  expect_output_shapes(outputs_, output_shapes_, what_);
  detections_.clear();
  decode_yolov6_rows(outputs_[output_].ptr<float>(), rows_, columns_, score_threshold, detections_);
  yolov6_to_frame(detections_, geometry);
  append_yolov6_records(suppress_yolov6(detections_, iou_threshold, topk, nms_kind), detected);
}

Yolov6OnnxBackend::Yolov6OnnxBackend(const std::string& onnx_path, InferenceTarget target,
                                     SharedModelCache* cache)
    : pool_(
          onnx_model_pool<Yolov6Instance>(onnx_path, target, "YOLOv6 model " + onnx_path, cache)) {}

void Yolov6OnnxBackend::detect(const cv::Mat& frame, std::vector<Boxf>& detected,
                               float score_threshold, float iou_threshold, unsigned int topk,
                               unsigned int nms_kind) {
  // A frame of the wrong kind is refused before an instance is taken from the pool; an unknown
  // suppression kind is refused by suppress_yolov6.
  check_detector_frame(frame, "YOLOv6::detect");
  InstancePool<Yolov6Instance>::Lease instance = pool_->acquire();
  const nhwc::CallInProgress call;  // once the instance is taken: a caller in line needs no core
  instance->detect(frame, detected, score_threshold, iou_threshold, topk, nms_kind);
}

}  // namespace framelens
