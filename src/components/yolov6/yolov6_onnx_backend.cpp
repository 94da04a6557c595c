#include "components/yolov6/yolov6_onnx_backend.h"

#include <algorithm>
#include <stdexcept>

#include "components/onnx/onnx_model_pool.h"
#include "components/onnx/onnx_shape.h"
#include "components/runtime/frame_check.h"
#include "components/xnnpack/parallel_tasks.h"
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
  detections_.clear();
  const auto decode = [&](const nhwc::HostOp::Parallel* parallel, std::size_t threads) {
    expect_output_shapes(outputs_, output_shapes_, what_);
    const float* rows = outputs_[output_].ptr<float>();
    // Rows in order, a share for each thread (each share at least kLeastRowsAPart), its
    // detections appended in the order of the shares: the same list as one pass.
    constexpr std::size_t kLeastRowsAPart = 512;
    const std::size_t parts = std::min<std::size_t>(
        threads, std::max<std::size_t>(1, static_cast<std::size_t>(rows_) / kLeastRowsAPart));
    if (parallel == nullptr || parts < 2) {
      decode_yolov6_rows(rows, rows_, columns_, score_threshold, detections_);
      return;
    }
    parts_.resize(parts);
    nhwc::run_tasks(*parallel, parts, [&](std::size_t p) {
      const int first = static_cast<int>(p * static_cast<std::size_t>(rows_) / parts);
      const int last = static_cast<int>((p + 1) * static_cast<std::size_t>(rows_) / parts);
      parts_[p].clear();
      decode_yolov6_rows(rows + static_cast<std::size_t>(first) * columns_, last - first, columns_,
                         score_threshold, parts_[p]);
    });
    for (const std::vector<Yolov6Detection>& part : parts_) {
      detections_.insert(detections_.end(), part.begin(), part.end());
    }
  };
  const LetterboxGeometry* geometry = nullptr;
  if (model_.on_engine()) {
    geometry = &model_.run(frame, outputs_,
                           [&](const nhwc::HostOp::Parallel& parallel, std::size_t threads) {
                             decode(&parallel, threads);
                           });
  } else {
    geometry = &model_.run(frame, outputs_);
    decode(nullptr, 1);
  }
  yolov6_to_frame(detections_, *geometry);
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
