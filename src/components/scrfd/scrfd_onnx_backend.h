// cv::dnn backend of the SCRFD model, read from an ONNX file.
//
// The loaded network with its letterbox blob, outputs and decoding plan is a ScrfdInstance; a
// backend holds a pool of them and leases one per call, and SCRFDs of several cameras built from
// the same file through one SharedModelCache share one pool.
#ifndef FRAMELENS_COMPONENTS_SCRFD_ONNX_BACKEND_H
#define FRAMELENS_COMPONENTS_SCRFD_ONNX_BACKEND_H

#include <memory>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "components/onnx/letterbox.h"
#include "components/onnx/onnx_model.h"
#include "components/onnx/onnx_net.h"
#include "components/runtime/instance_pool.h"
#include "components/runtime/shared_model_cache.h"
#include "components/scrfd/scrfd.h"
#include "components/scrfd/scrfd_decode.h"

namespace framelens {

namespace testing {
struct BackendPool;
}  // namespace testing

// The input the SCRFD models were trained on: RGB, (x - 127.5) / 128, letterboxed with black.
inline BlobStyle scrfd_blob_style() {
  return {true, 0, 127.5f, 1.0f / 128.0f};
}

// The input size when the model file leaves it open.
constexpr int kScrfdDefaultInput = 640;

// One loaded SCRFD network with its working buffers. Not safe for two calls at once: the blob
// and outputs are reused from call to call.
class ScrfdInstance {
 public:
  // Reads the model from onnx_path and runs it once on a blank input to learn its output
  // layout; throws std::runtime_error starting with `what` when the inputs or outputs do not fit
  // the decoder.
  // `opencv_forced`: the engine preference, read once by a pool for all its instances;
  // `shared_weights`: the weights its instances share (shared_weights.h), none by default.
  ScrfdInstance(const std::string& onnx_path, InferenceTarget target, const std::string& what,
                bool opencv_forced = opencv_engine_forced(),
                nhwc::SharedWeights* shared_weights = nullptr);
  ScrfdInstance(const ScrfdInstance&) = delete;
  ScrfdInstance& operator=(const ScrfdInstance&) = delete;

  void detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
              float score_threshold, float iou_threshold, unsigned int topk);

  cv::Size input_size() const { return model_.input_size(); }
  // The engine the network runs on, and why.
  const OnnxEngineChoice& engine() const { return model_.engine(); }
  const std::vector<ScrfdLevel>& levels() const { return levels_; }

 private:
  std::string what_;
  OnnxModel model_;
  std::vector<std::vector<int>> output_shapes_;
  std::vector<ScrfdLevel> levels_;
  // On the XNNPACK engine, the levels as rows in the engine's own buffers (empty when an output
  // is of a layout they cannot be read in): decoded there, with no copy into the ONNX layout.
  std::vector<ScrfdLevel> engine_levels_;
  std::vector<cv::Mat> outputs_;
  std::vector<ScrfdFace> faces_;
};

class ScrfdOnnxBackend final : public FaceDetectorBackend {
 public:
  // Takes the pool of this file from `cache` (loading and checking its first instance when no
  // face detector holds one) or, without a cache, loads and checks a private instance; throws
  // std::runtime_error naming the file when the model cannot be read or does not fit.
  ScrfdOnnxBackend(const std::string& onnx_path, InferenceTarget target,
                   SharedModelCache* cache = nullptr);
  // Safe to call from several threads: each call leases its own instance.
  void detect(const cv::Mat& frame, std::vector<BoxfWithLandmarksType>& detected,
              float score_threshold, float iou_threshold, unsigned int topk) override;

  // What the model's instances were planned with (leases an instance to read it).
  cv::Size input_size() const { return pool_->acquire()->input_size(); }
  OnnxEngineChoice engine() const { return pool_->acquire()->engine(); }
  std::vector<ScrfdLevel> levels() const { return pool_->acquire()->levels(); }

 private:
  friend struct testing::BackendPool;  // tests look at the shared pool
  std::shared_ptr<InstancePool<ScrfdInstance>> pool_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_SCRFD_ONNX_BACKEND_H
