#include "components/scrfd/scrfd_onnx_backend.h"

#include <stdexcept>

#include "components/runtime/frame_check.h"
#include "components/xnnpack/thread_policy.h"

namespace framelens {

ScrfdInstance::ScrfdInstance(const std::string& onnx_path, InferenceTarget target,
                             const std::string& what, bool opencv_forced)
    : what_(what),
      model_(onnx_path, target, what_, {kScrfdDefaultInput, kScrfdDefaultInput}, scrfd_blob_style(),
             opencv_forced) {
  model_.run(outputs_);
  output_shapes_ = float_output_shapes(outputs_, what_);
  try {
    levels_ = plan_scrfd_levels(output_shapes_, model_.input_size());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(what_ + ": " + e.what());
  }
}

void ScrfdInstance::detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
                           float score_threshold, float iou_threshold, unsigned int topk) {
  const LetterboxGeometry& geometry = model_.fill(frame);
  model_.run(outputs_);
  expect_output_shapes(outputs_, output_shapes_, what_);
  faces_.clear();
  for (const ScrfdLevel& level : levels_) {
    decode_scrfd_level(level, outputs_[level.score_output].ptr<float>(),
                       outputs_[level.box_output].ptr<float>(),
                       outputs_[level.landmark_output].ptr<float>(), score_threshold, faces_);
  }
  finish_scrfd_faces(faces_, geometry, iou_threshold, topk, detected);
}

namespace {

// The engine preference is read once, for the pool: an instance it adds later, while calls
// overlap, runs on the engine its key names even if the environment changed since.
std::shared_ptr<InstancePool<ScrfdInstance>> scrfd_pool(const std::string& onnx_path,
                                                        InferenceTarget target,
                                                        SharedModelCache* cache) {
  const bool forced = opencv_engine_forced();
  return model_pool<ScrfdInstance>(
      cache, {onnx_path}, model_variant(target) + onnx_engine_variant(forced),
      [what = "SCRFD model " + onnx_path, target, forced](const std::vector<std::string>& paths) {
        return std::make_unique<ScrfdInstance>(paths[0], target, what, forced);
      });
}

}  // namespace

ScrfdOnnxBackend::ScrfdOnnxBackend(const std::string& onnx_path, InferenceTarget target,
                                   SharedModelCache* cache)
    : pool_(scrfd_pool(onnx_path, target, cache)) {}

void ScrfdOnnxBackend::detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
                              float score_threshold, float iou_threshold, unsigned int topk) {
  // A frame of the wrong kind is refused before an instance is taken from the pool.
  check_detector_frame(frame, "SCRFD::detect");
  InstancePool<ScrfdInstance>::Lease instance = pool_->acquire();
  const nhwc::CallInProgress call;  // once the instance is taken: a caller in line needs no core
  instance->detect(frame, detected, score_threshold, iou_threshold, topk);
}

}  // namespace framelens
