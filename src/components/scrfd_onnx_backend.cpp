#include "components/scrfd_onnx_backend.h"

#include <stdexcept>

namespace framelens {

ScrfdOnnxBackend::ScrfdOnnxBackend(const std::string& onnx_path, InferenceTarget target)
    : what_("SCRFD model " + onnx_path),
      model_(load_onnx_net(onnx_path, target, what_)),
      letterbox_(
          image_input_size(model_.signature, {kScrfdDefaultInput, kScrfdDefaultInput}, what_),
          scrfd_blob_style()) {
  run_onnx_net(model_, letterbox_.blob(), outputs_, what_);
  output_shapes_ = float_output_shapes(outputs_, what_);
  try {
    levels_ = plan_scrfd_levels(output_shapes_, letterbox_.input());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(what_ + ": " + e.what());
  }
}

void ScrfdOnnxBackend::detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
                              float score_threshold, float iou_threshold, unsigned int topk) {
  check_detector_frame(frame, "SCRFD::detect");
  const LetterboxGeometry& geometry = letterbox_.fill(frame);
  run_onnx_net(model_, letterbox_.blob(), outputs_, what_);
  expect_output_shapes(outputs_, output_shapes_, what_);
  faces_.clear();
  for (const ScrfdLevel& level : levels_) {
    decode_scrfd_level(level, outputs_[level.score_output].ptr<float>(),
                       outputs_[level.box_output].ptr<float>(),
                       outputs_[level.landmark_output].ptr<float>(), score_threshold, faces_);
  }
  finish_scrfd_faces(faces_, geometry, iou_threshold, topk, detected);
}

}  // namespace framelens
