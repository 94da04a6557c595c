// cv::dnn backend of the SCRFD model, read from an ONNX file.
#ifndef FRAMELENS_COMPONENTS_SCRFD_ONNX_BACKEND_H
#define FRAMELENS_COMPONENTS_SCRFD_ONNX_BACKEND_H

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "components/letterbox.h"
#include "components/onnx_net.h"
#include "components/scrfd.h"
#include "components/scrfd_decode.h"

namespace framelens {

// The input the SCRFD models were trained on: RGB, (x - 127.5) / 128, letterboxed with black.
inline BlobStyle scrfd_blob_style() {
  return {true, 0, 127.5f, 1.0f / 128.0f};
}

// The input size when the model file leaves it open.
constexpr int kScrfdDefaultInput = 640;

class ScrfdOnnxBackend final : public FaceDetectorBackend {
 public:
  // Reads the model and runs it once on a blank input to learn its output layout; throws
  // std::runtime_error naming the file when the inputs or outputs do not fit the decoder.
  ScrfdOnnxBackend(const std::string& onnx_path, InferenceTarget target);
  // Not safe for two calls at once: the blob and outputs are reused from call to call.
  void detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
              float score_threshold, float iou_threshold, unsigned int topk) override;

  cv::Size input_size() const { return letterbox_.input(); }
  const std::vector<ScrfdLevel>& levels() const { return levels_; }

 private:
  std::string what_;
  OnnxNet model_;
  LetterboxBlob letterbox_;
  std::vector<std::vector<int>> output_shapes_;
  std::vector<ScrfdLevel> levels_;
  std::vector<cv::Mat> outputs_;
  std::vector<ScrfdFace> faces_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_SCRFD_ONNX_BACKEND_H
