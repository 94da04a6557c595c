// cv::dnn backend of the YOLOv6-format model, read from an ONNX file.
//
// The loaded network with its letterbox blob, outputs and row layout is a Yolov6Instance; a
// backend holds a pool of them and leases one per call, and YOLOv6s of several cameras built
// from the same file through one SharedModelCache share one pool.
#ifndef FRAMELENS_COMPONENTS_YOLOV6_ONNX_BACKEND_H
#define FRAMELENS_COMPONENTS_YOLOV6_ONNX_BACKEND_H

#include <memory>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "components/onnx/letterbox.h"
#include "components/onnx/onnx_model.h"
#include "components/onnx/onnx_net.h"
#include "components/runtime/instance_pool.h"
#include "components/runtime/shared_model_cache.h"
#include "components/yolov6/yolov6.h"
#include "components/yolov6/yolov6_decode.h"

namespace framelens {

namespace testing {
struct BackendPool;
}  // namespace testing

// The YOLOv6 export's input: RGB, x / 255, letterboxed centrally with grey 114.
inline BlobStyle yolov6_blob_style() {
  return {true, 114, 0.0f, 1.0f / 255.0f};
}

// The input size of a real YOLOv6 export, used when the model file leaves it open.
constexpr int kYolov6DefaultInput = 640;

// One loaded YOLOv6 network with its working buffers. Not safe for two calls at once: the blob
// and outputs are reused from call to call.
class Yolov6Instance {
 public:
  // Reads the model from onnx_path and runs it once on a blank input; throws std::runtime_error
  // starting with `what` unless it takes one [1, 3, H, W] float image and gives one
  // [1, N, 5 + classes] output.
  // `opencv_forced`: the engine preference, read once by a pool for all its instances;
  // `shared_weights`: the weights its instances share (shared_weights.h), none by default.
  Yolov6Instance(const std::string& onnx_path, InferenceTarget target, const std::string& what,
                 bool opencv_forced = opencv_engine_forced(),
                 nhwc::SharedWeights* shared_weights = nullptr);
  Yolov6Instance(const Yolov6Instance&) = delete;
  Yolov6Instance& operator=(const Yolov6Instance&) = delete;

  // nms_kind is one of the kinds YOLOv6::detect accepts.
  void detect(const cv::Mat& frame, std::vector<Boxf>& detected, float score_threshold,
              float iou_threshold, unsigned int topk, unsigned int nms_kind);

  cv::Size input_size() const { return model_.input_size(); }
  // The engine the network runs on, and why.
  const OnnxEngineChoice& engine() const { return model_.engine(); }
  int rows() const { return rows_; }
  int columns() const { return columns_; }

 private:
  std::string what_;
  OnnxModel model_;
  std::vector<std::vector<int>> output_shapes_;
  int output_ = -1;  // which output holds the rows
  int rows_ = 0;
  int columns_ = 0;
  std::vector<cv::Mat> outputs_;
  std::vector<Yolov6Detection> detections_;
  std::vector<std::vector<Yolov6Detection>> parts_;  // each thread's rows, on the engine
};

class Yolov6OnnxBackend final : public ObjectDetectorBackend {
 public:
  // Takes the pool of this file from `cache` (loading and checking its first instance when no
  // detector holds one) or, without a cache, loads and checks a private instance; throws
  // std::runtime_error naming the file when the model cannot be read or does not fit.
  Yolov6OnnxBackend(const std::string& onnx_path, InferenceTarget target,
                    SharedModelCache* cache = nullptr);
  // Safe to call from several threads: each call leases its own instance.
  void detect(const cv::Mat& frame, std::vector<Boxf>& detected, float score_threshold,
              float iou_threshold, unsigned int topk, unsigned int nms_kind) override;

  // What the model's instances were planned with (leases an instance to read it).
  cv::Size input_size() const { return pool_->acquire()->input_size(); }
  OnnxEngineChoice engine() const { return pool_->acquire()->engine(); }
  int rows() const { return pool_->acquire()->rows(); }
  int columns() const { return pool_->acquire()->columns(); }

 private:
  friend struct testing::BackendPool;  // tests look at the shared pool
  std::shared_ptr<InstancePool<Yolov6Instance>> pool_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_YOLOV6_ONNX_BACKEND_H
