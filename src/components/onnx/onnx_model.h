// An ONNX network on either engine, with its letterbox input: the XNNPACK engine when every node
// of the graph maps onto it and the engine runs on this CPU, otherwise cv::dnn. The model
// backends (SCRFD, YOLOv6) see the same outputs, in the ONNX layout, from both.
//
// FRAMELENS_ENGINE=opencv in the environment, read when a model loads, keeps every network on
// cv::dnn (to compare the engines, or as a way out should the XNNPACK engine misbehave).
#ifndef FRAMELENS_COMPONENTS_ONNX_MODEL_H
#define FRAMELENS_COMPONENTS_ONNX_MODEL_H

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/onnx/letterbox.h"
#include "components/onnx/onnx_graph.h"
#include "components/onnx/onnx_lowering.h"
#include "components/onnx/onnx_net.h"
#include "components/runtime/inference_target.h"

namespace framelens {

namespace nhwc {
class Network;
}  // namespace nhwc

enum class OnnxEngine { kOpenCv, kXnnpack };

const char* engine_name(OnnxEngine engine);  // "OpenCV" or "XNNPACK"

// Which engine a model file would run on, and why.
struct OnnxEngineChoice {
  OnnxEngine engine = OnnxEngine::kOpenCv;
  std::string reason;  // e.g. "every node maps" or "LSTM node 'rnn': the operation is not ..."
};

// True unless FRAMELENS_ENGINE asks for OpenCV.
bool xnnpack_engine_wanted();
// The part of a shared pool's key that the engine preference makes, so that a model loaded
// while OpenCV was forced is not handed out once it no longer is.
std::string onnx_engine_variant();

// The choice for a graph read from a file, for an input of `input` pixels: XNNPACK when it is
// wanted, `xnnpack_runs` (the engine is built in and initialises on this CPU; otherwise
// `unavailable_reason` says why) and the graph lowers (into `lowered` when given). Pure apart
// from the environment.
OnnxEngineChoice choose_onnx_engine(const OnnxGraph& graph, cv::Size input, bool xnnpack_runs,
                                    const std::string& unavailable_reason,
                                    LoweredOnnx* lowered = nullptr);

class OnnxModel {
 public:
  // Reads the file once (refusing, before any read, what is not a regular file of at most
  // kMostOnnxModelBytes), checks its signature and image input, then builds the network on the
  // chosen engine within kMostOnnxActivationBytes of tensors. `style` is the letterbox's.
  // Throws std::runtime_error starting with `what`.
  OnnxModel(const std::string& path, InferenceTarget target, const std::string& what,
            cv::Size fallback_input, const BlobStyle& style);
  ~OnnxModel();
  OnnxModel(const OnnxModel&) = delete;
  OnnxModel& operator=(const OnnxModel&) = delete;

  // Letterboxes the frame into the network's input; returns where it went.
  const LetterboxGeometry& fill(const cv::Mat& frame);
  // Runs the network on the input last filled (a blank input before the first frame) into
  // `outputs`, continuous float tensors in the ONNX layout and the file's output order.
  void run(std::vector<cv::Mat>& outputs);

  cv::Size input_size() const { return input_size_; }
  const OnnxEngineChoice& engine() const { return choice_; }

 private:
  std::string what_;
  cv::Size input_size_;
  OnnxEngineChoice choice_;
  std::unique_ptr<OnnxNet> cv_net_;
  std::unique_ptr<nhwc::Network> network_;
  struct Output {
    std::vector<int> dims;
    int layout = 0;
  };
  std::vector<Output> outputs_;
  std::unique_ptr<LetterboxBlob> letterbox_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_ONNX_MODEL_H
