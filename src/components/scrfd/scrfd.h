// SCRFD face detector with five landmarks, run on cv::dnn from an ONNX file.
#ifndef FRAMELENS_COMPONENTS_SCRFD_H
#define FRAMELENS_COMPONENTS_SCRFD_H

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/boxes/lite_types.h"
#include "components/runtime/inference_target.h"

namespace framelens {

class SharedModelCache;

// Inference behind an SCRFD; tests hand in scripted ones.
class FaceDetectorBackend {
 public:
  virtual ~FaceDetectorBackend() = default;
  virtual void detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
                      float score_threshold, float iou_threshold, unsigned int topk) = 0;
};

class SCRFD {
 public:
  // Loads the model and runs it once on a blank input; throws a std::runtime_error naming the
  // file when it is missing, unreadable, or its input or outputs do not fit the decoder (one
  // [1, 3, H, W] float input, 640x640 when the file leaves the size open; score, box and
  // landmark tensors per stride, as NCHW maps or as [N, 1] / [N, 4] / [N, 10] rows).
  // The network runs on `target` inside OpenCV's own thread pool; the detector starts no threads
  // of its own, which is what num_threads 1 asks for (other values are taken the same way).
  //
  // With a cache, the loaded network is shared with every other SCRFD built from the same file
  // through it; it goes when the last of them is destroyed. Without one, the detector loads a
  // network of its own.
  SCRFD(const std::string& onnx_path, unsigned int num_threads = 1,
        InferenceTarget target = InferenceTarget::cpu(), SharedModelCache* cache = nullptr);
  explicit SCRFD(std::unique_ptr<FaceDetectorBackend> backend);
  ~SCRFD();
  SCRFD(const SCRFD&) = delete;
  SCRFD& operator=(const SCRFD&) = delete;

  // Appends one record per face found, best first: box and five landmarks (eyes left and right,
  // nose, mouth corners left and right) in frame pixels, clamped to the frame, all `valid`.
  // The frame is letterboxed into the network input keeping its aspect ratio; faces scoring
  // above score_threshold are kept, overlaps above iou_threshold suppressed, at most topk
  // returned. The frame must be 8-bit grey, BGR or BGRA (else std::invalid_argument). On a
  // loaded model, calls from several threads at once are safe: each leases a network instance
  // with its own buffers.
  void detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
              float score_threshold = 0.25f, float iou_threshold = 0.45f, unsigned int topk = 400);

 private:
  std::unique_ptr<FaceDetectorBackend> backend_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_SCRFD_H
