// An ONNX network on either engine (onnx_engine_choice.h says which), with its letterbox input.
// The model backends (SCRFD, YOLOv6) see the same outputs, in the ONNX layout, from both.
#ifndef FRAMELENS_COMPONENTS_ONNX_MODEL_H
#define FRAMELENS_COMPONENTS_ONNX_MODEL_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/onnx/letterbox.h"
#include "components/onnx/onnx_engine_choice.h"
#include "components/onnx/onnx_graph.h"
#include "components/onnx/onnx_net.h"
#include "components/runtime/inference_target.h"

namespace framelens {

namespace nhwc {
class Network;
class SharedWeights;
}  // namespace nhwc

class OnnxModel {
 public:
  // Reads the file once (refusing, before any read, what is not a regular file of at most
  // kMostOnnxModelBytes), checks its signature and image input, then builds the network on the
  // chosen engine within kMostOnnxActivationBytes of tensors. `style` is the letterbox's;
  // `opencv_forced` the engine preference (onnx_engine_choice.h); `shared_weights`, when given,
  // the weights that the instances of one pool share on the XNNPACK engine (shared_weights.h).
  // Throws std::runtime_error starting with `what`.
  OnnxModel(const std::string& path, InferenceTarget target, const std::string& what,
            cv::Size fallback_input, const BlobStyle& style,
            bool opencv_forced = opencv_engine_forced(),
            nhwc::SharedWeights* shared_weights = nullptr);
  ~OnnxModel();
  OnnxModel(const OnnxModel&) = delete;
  OnnxModel& operator=(const OnnxModel&) = delete;

  // Letterboxes the frame into the network's input; returns where it went.
  const LetterboxGeometry& fill(const cv::Mat& frame);
  // Runs the network on the input last filled (a blank input before the first frame) into
  // `outputs`, continuous float tensors in the ONNX layout and the file's output order. On the
  // XNNPACK engine an output whose layout is the engine's own is a read-only header over the
  // engine's buffer, valid until the next run().
  void run(std::vector<cv::Mat>& outputs);
  // fill(frame), then run(outputs), with the letterbox on the forward's leased threads on the
  // XNNPACK engine: the resize and the floats use the cores the forward holds and wake them
  // for its first step. Returns where the frame went.
  const LetterboxGeometry& run(const cv::Mat& frame, std::vector<cv::Mat>& outputs);
  // On the XNNPACK engine only (on_engine()): run(frame, outputs), then read(parallel, threads)
  // with the outputs handed over, on the threads the forward holds (the calling one alone when
  // it gave them up), so that decoding them is split without waking other threads.
  using OutputRead = std::function<void(const nhwc::HostOp::Parallel& parallel, std::size_t)>;
  const LetterboxGeometry& run(const cv::Mat& frame, std::vector<cv::Mat>& outputs,
                               const OutputRead& read);

  // On the XNNPACK engine only (on_engine()): runs the network without handing the outputs
  // over; each stays in the engine's buffer, read through engine_rows until the next run.
  bool on_engine() const { return network_ != nullptr; }
  void run_in_place();
  // fill(frame), then run_in_place(), the letterbox on the forward's threads as above.
  const LetterboxGeometry& run_in_place(const cv::Mat& frame);
  // Output i in the engine's buffer: rows of its channel count, an [1, C, H, W] map as H * W
  // rows of C values (an [1, C, N] as N rows) and an [1, N, C] output as its N rows; nullptr for
  // an output of another layout, or on OpenCV.
  const float* engine_rows(std::size_t i) const;

  cv::Size input_size() const { return input_size_; }
  const OnnxEngineChoice& engine() const { return choice_; }

 private:
  // The engine's outputs into `outputs` in the ONNX layout, after a forward.
  void hand_over(std::vector<cv::Mat>& outputs);
  // One forward on the engine with the frame letterboxed on its threads, then `read` (if any) on
  // the same threads.
  const LetterboxGeometry& forward_frame(const cv::Mat& frame, const OutputRead& read = {});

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
