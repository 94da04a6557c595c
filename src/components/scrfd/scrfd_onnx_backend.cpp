#include "components/scrfd/scrfd_onnx_backend.h"

#include <stdexcept>

#include "components/onnx/onnx_model_pool.h"
#include "components/runtime/frame_check.h"
#include "components/xnnpack/thread_policy.h"

namespace framelens {

ScrfdInstance::ScrfdInstance(const std::string& onnx_path, InferenceTarget target,
                             const std::string& what, bool opencv_forced,
                             nhwc::SharedWeights* shared_weights)
    : what_(what),
      model_(onnx_path, target, what_, {kScrfdDefaultInput, kScrfdDefaultInput}, scrfd_blob_style(),
             opencv_forced, shared_weights) {
  model_.run(outputs_);
  output_shapes_ = float_output_shapes(outputs_, what_);
  try {
    levels_ = plan_scrfd_levels(output_shapes_, model_.input_size());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(what_ + ": " + e.what());
  }
  if (!model_.on_engine()) return;
  // A map [1, A * C, H, W] channels last is row (y * W + x) * A + a of C values: the rows
  // layout, which the engine's rows-last outputs have too.
  for (ScrfdLevel level : levels_) {
    for (const int output : {level.score_output, level.box_output, level.landmark_output}) {
      if (model_.engine_rows(static_cast<std::size_t>(output)) == nullptr) {
        engine_levels_.clear();
        return;
      }
    }
    level.layout = ScrfdLayout::kRows;
    engine_levels_.push_back(level);
  }
}

void ScrfdInstance::detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
                           float score_threshold, float iou_threshold, unsigned int topk) {
  faces_.clear();
  if (!engine_levels_.empty()) {
    const LetterboxGeometry& geometry = model_.run_in_place(frame);
    const auto rows = [&](int output) {
      return model_.engine_rows(static_cast<std::size_t>(output));
    };
    for (const ScrfdLevel& level : engine_levels_) {
      decode_scrfd_level(level, rows(level.score_output), rows(level.box_output),
                         rows(level.landmark_output), score_threshold, faces_);
    }
    finish_scrfd_faces(faces_, geometry, iou_threshold, topk, detected);
    return;
  }
  const LetterboxGeometry& geometry = model_.run(frame, outputs_);
  expect_output_shapes(outputs_, output_shapes_, what_);
  for (const ScrfdLevel& level : levels_) {
    decode_scrfd_level(level, outputs_[level.score_output].ptr<float>(),
                       outputs_[level.box_output].ptr<float>(),
                       outputs_[level.landmark_output].ptr<float>(), score_threshold, faces_);
  }
  finish_scrfd_faces(faces_, geometry, iou_threshold, topk, detected);
}

ScrfdOnnxBackend::ScrfdOnnxBackend(const std::string& onnx_path, InferenceTarget target,
                                   SharedModelCache* cache)
    : pool_(onnx_model_pool<ScrfdInstance>(onnx_path, target, "SCRFD model " + onnx_path, cache)) {}

void ScrfdOnnxBackend::detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
                              float score_threshold, float iou_threshold, unsigned int topk) {
  // A frame of the wrong kind is refused before an instance is taken from the pool.
  check_detector_frame(frame, "SCRFD::detect");
  InstancePool<ScrfdInstance>::Lease instance = pool_->acquire();
  const nhwc::CallInProgress call;  // once the instance is taken: a caller in line needs no core
  instance->detect(frame, detected, score_threshold, iou_threshold, topk);
}

}  // namespace framelens
