// cv::dnn backend of the Detector: a darknet network read from its cfg and weights.
//
// The loaded network (weights, layer buffers, the kept input blob and outputs) is a
// DarknetInstance; a backend holds a pool of them and leases one per call. Detectors of several
// cameras built from the same files through one SharedModelCache share one pool, so the weights
// are in memory once per pool instance rather than once per camera, and calls of different
// cameras run at once on different instances.
#ifndef FRAMELENS_COMPONENTS_DARKNET_BACKEND_H
#define FRAMELENS_COMPONENTS_DARKNET_BACKEND_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "components/darknet/darknet_cfg.h"
#include "components/darknet/darknet_engine_net.h"
#include "components/darknet/darknet_input.h"
#include "components/darknet/darknet_lowering.h"
#include "components/darknet/detector.h"
#include "components/darknet/yolo_decode.h"
#include "components/runtime/instance_pool.h"
#include "components/runtime/model_file.h"
#include "components/runtime/shared_model_cache.h"

namespace framelens {

namespace testing {
struct BackendPool;
}  // namespace testing

// A darknet network's files, read and checked: the cfg's text and plan (within
// check_darknet_limits), and the weights file opened, its size checked against the plan.
struct DarknetFiles {
  std::string cfg_path;
  std::string cfg_text;
  DarknetNetwork plan;
  std::unique_ptr<ModelFile> weights;
  std::uint64_t weights_needed = 0;  // bytes of the weights file the network reads
  DarknetLowering lowering;          // the plan on the XNNPACK engine, or why it does not map
};

// Reads the cfg and opens the weights, each once, refusing what is not a regular file without
// blocking. Throws std::runtime_error naming the file on any fault.
DarknetFiles open_darknet_files(const std::string& cfg_path, const std::string& weights_path);

// One loaded darknet network with its working buffers, on cv::dnn or on the XNNPACK engine. Not
// safe for two calls at once.
class DarknetInstance {
 public:
  // Builds the network from the checked files' bytes (the weights are read here, only as far
  // as the network needs). Throws std::runtime_error (or cv::Exception) when OpenCV cannot
  // build the network, cannot shape its layers for the input, or no output of it is a [yolo]
  // layer. on_xnnpack: on the engine (files.lowering must be mapped), else on cv::dnn;
  // shared_weights: there, the weights the instances of a pool share (shared_weights.h).
  DarknetInstance(const DarknetFiles& files, InferenceTarget target, bool on_xnnpack = false,
                  nhwc::SharedWeights* shared_weights = nullptr);
  DarknetInstance(const DarknetInstance&) = delete;
  DarknetInstance& operator=(const DarknetInstance&) = delete;

  std::vector<bbox_t> detect(const cv::Mat& frame, float threshold);
  bool on_xnnpack() const { return engine_ != nullptr; }

 private:
  std::unique_ptr<DarknetEngineNet> engine_;  // set: the network runs on XNNPACK
  cv::dnn::Net net_;
  DarknetInput input_;
  std::vector<std::string> output_names_;
  std::vector<bool> output_is_detection_;  // per output: a [yolo]/[region] layer to decode
  std::vector<cv::Mat> outputs_;
  YoloCandidates candidates_;
};

class DarknetBackend final : public DetectorBackend {
 public:
  // Checks the cfg and the size of the weights file before OpenCV reads them (OpenCV itself
  // accepts truncated weights), refusing networks beyond check_darknet_limits, then takes the pool
  // of these files from `cache` (building its first instance when no detector holds one) or,
  // without a cache, loads a private instance. Throws std::runtime_error (or cv::Exception) on any
  // fault.
  DarknetBackend(const std::string& cfg_path, const std::string& weights_path,
                 InferenceTarget target, SharedModelCache* cache = nullptr);
  // Safe to call from several threads: each call leases its own instance.
  std::vector<bbox_t> detect(const cv::Mat& frame, float threshold) override;
  // The engine the network runs on, and why not XNNPACK when it does not.
  const DarknetEngineChoice& engine() const { return engine_; }

 private:
  friend struct testing::BackendPool;  // tests look at the shared pool
  DarknetEngineChoice engine_;
  std::shared_ptr<InstancePool<DarknetInstance>> pool_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_BACKEND_H
