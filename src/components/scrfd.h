// SCRFD face detector with five landmarks, run on cv::dnn from an ONNX file.
#ifndef FRAMELENS_COMPONENTS_SCRFD_H
#define FRAMELENS_COMPONENTS_SCRFD_H

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/inference_target.h"
#include "components/lite_types.h"

namespace framelens {

// Inference behind an SCRFD; tests hand in scripted ones.
class FaceDetectorBackend {
 public:
  virtual ~FaceDetectorBackend() = default;
  virtual void detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
                      float score_threshold, float iou_threshold, unsigned int topk) = 0;
};

class SCRFD {
 public:
  // Loads the model; throws a std::exception-derived error when it is missing or unusable.
  // num_threads 1 means no threads of our own (cv::dnn's pool still runs the layers).
  SCRFD(const std::string& onnx_path, unsigned int num_threads = 1,
        InferenceTarget target = InferenceTarget::cpu());
  explicit SCRFD(std::unique_ptr<FaceDetectorBackend> backend);
  ~SCRFD();
  SCRFD(const SCRFD&) = delete;
  SCRFD& operator=(const SCRFD&) = delete;

  // Appends one record per face found, best first: box and five landmarks in frame pixels.
  void detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
              float score_threshold = 0.25f, float iou_threshold = 0.45f,
              unsigned int topk = 400);

 private:
  std::unique_ptr<FaceDetectorBackend> backend_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_SCRFD_H
