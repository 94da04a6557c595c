#include "components/onnx/onnx_model.h"

#include <cstdlib>
#include <stdexcept>

#include <opencv2/dnn.hpp>

#include "components/runtime/model_file.h"
#include "components/runtime/network_limits.h"
#include "components/xnnpack/nhwc_network.h"

namespace framelens {
namespace {

// The engine's channels-last output written channel-major, the ONNX layout the decoders read.
void to_channel_major(const float* in, nhwc::Shape s, float* out) {
  const std::size_t pixels = static_cast<std::size_t>(s.h) * s.w;
  const std::size_t channels = static_cast<std::size_t>(s.c);
  // [1, C, H, W] and [1, C, N] alike: channel-major.
  for (std::size_t p = 0; p < pixels; ++p) {
    for (std::size_t c = 0; c < channels; ++c) out[c * pixels + p] = in[p * channels + c];
  }
}

}  // namespace

OnnxModel::OnnxModel(const std::string& path, InferenceTarget target, const std::string& what,
                     cv::Size fallback_input, const BlobStyle& style, bool opencv_forced,
                     nhwc::SharedWeights* shared_weights)
    : what_(what) {
  std::vector<unsigned char> bytes = read_model_file(path, kMostOnnxModelBytes, what);
  OnnxGraph graph;
  try {
    graph = read_onnx_graph(bytes.data(), bytes.size());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(what + ": " + e.what());
  }
  // An input that no camera could afford is refused before either engine builds anything.
  input_size_ = image_input_size(graph.signature, fallback_input, what);
  const bool on_cpu = target.target == cv::dnn::DNN_TARGET_CPU;
  LoweredOnnx lowered;
  choice_ = on_cpu ? choose_onnx_engine(graph, input_size_, nhwc::engine_available(),
                                        nhwc::engine_unavailable_reason(), &lowered, opencv_forced)
                   : OnnxEngineChoice{OnnxEngine::kOpenCv, "the networks run on a CUDA device"};
  if (choice_.engine == OnnxEngine::kXnnpack) {
    // The same count as cv::dnn's (every tensor, none sharing bytes) against the same bound, so
    // that a model is refused or taken alike on either engine; the arena itself is smaller.
    std::uint64_t tensors = 0;
    for (std::size_t id = 0; id < lowered.graph.tensor_count(); ++id) {
      const nhwc::Tensor& t = lowered.graph.tensor(static_cast<nhwc::TensorId>(id));
      if (!t.is_constant()) tensors += t.shape.elements() * sizeof(float);
    }
    if (tensors > kMostOnnxActivationBytes) {
      throw std::runtime_error(what + ": a forward would need " + describe_bytes(tensors) +
                               " of layer buffers, more than the " +
                               describe_bytes(kMostOnnxActivationBytes) + " a model may take");
    }
    graph = OnnxGraph();
    bytes.clear();
    bytes.shrink_to_fit();
    network_ = std::make_unique<nhwc::Network>(lowered.graph, what, kMostOnnxActivationBytes,
                                               nhwc::kMostNetworkIndirectionBytes, shared_weights);
    lowered.graph = nhwc::Graph();  // the weights now live packed in the operators
    for (const LoweredOutput& o : lowered.outputs) {
      outputs_.push_back({o.dims, static_cast<int>(o.layout)});
    }
    letterbox_ = std::make_unique<LetterboxBlob>(input_size_, style, network_->input());
    return;
  }
  cv_net_ = std::make_unique<OnnxNet>(
      load_onnx_bytes(bytes, std::move(graph.signature), input_size_, target, what));
  letterbox_ = std::make_unique<LetterboxBlob>(input_size_, style);
}

OnnxModel::~OnnxModel() = default;

const LetterboxGeometry& OnnxModel::fill(const cv::Mat& frame) {
  return letterbox_->fill(frame);
}

void OnnxModel::run(std::vector<cv::Mat>& outputs) {
  if (cv_net_) {
    run_onnx_net(*cv_net_, letterbox_->blob(), outputs, what_);
    return;
  }
  network_->run();
  hand_over(outputs);
}

const LetterboxGeometry& OnnxModel::run(const cv::Mat& frame, std::vector<cv::Mat>& outputs) {
  if (cv_net_) {
    const LetterboxGeometry& geometry = fill(frame);
    run(outputs);
    return geometry;
  }
  const LetterboxGeometry& geometry = forward_frame(frame);
  hand_over(outputs);
  return geometry;
}

const LetterboxGeometry& OnnxModel::run(const cv::Mat& frame, std::vector<cv::Mat>& outputs,
                                        const OutputRead& read) {
  if (!network_) throw std::logic_error(what_ + ": no engine threads on OpenCV");
  return forward_frame(frame, [&](const nhwc::HostOp::Parallel& parallel, std::size_t threads) {
    hand_over(outputs);
    read(parallel, threads);
  });
}

const LetterboxGeometry& OnnxModel::run_in_place(const cv::Mat& frame) {
  if (!network_) throw std::logic_error(what_ + ": no engine buffers on OpenCV");
  return forward_frame(frame);
}

const LetterboxGeometry& OnnxModel::forward_frame(const cv::Mat& frame, const OutputRead& read) {
  const LetterboxGeometry* geometry = nullptr;
  network_->run(
      [&](const nhwc::HostOp::Parallel& parallel, std::size_t threads) {
        geometry = &letterbox_->fill(frame, parallel, threads);
      },
      read);
  if (geometry != nullptr) return *geometry;
  // Without the engine (a build with no XNNPACK) nothing runs: the letterbox on this thread, and
  // no outputs for a reader.
  if (read) throw std::logic_error(what_ + ": the engine ran no forward");
  return letterbox_->fill(frame);
}

void OnnxModel::hand_over(std::vector<cv::Mat>& outputs) {
  outputs.resize(outputs_.size());
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    cv::Mat& m = outputs[i];
    if (static_cast<OnnxOutputLayout>(outputs_[i].layout) == OnnxOutputLayout::kRowsLast) {
      // Rows last is the engine's own order: the decoders read its buffer where it lies (a
      // header, no copy; the buffer holds the output until the next forward).
      m = cv::Mat(outputs_[i].dims, CV_32F, const_cast<float*>(network_->output(i)));
      continue;
    }
    if (m.dims != static_cast<int>(outputs_[i].dims.size()) || m.type() != CV_32F ||
        std::vector<int>(m.size.p, m.size.p + m.dims) != outputs_[i].dims) {
      m.create(outputs_[i].dims, CV_32F);
    }
    to_channel_major(network_->output(i), network_->output_shape(i), m.ptr<float>());
  }
}

void OnnxModel::run_in_place() {
  if (!network_) throw std::logic_error(what_ + ": no engine buffers on OpenCV");
  network_->run();
}

const float* OnnxModel::engine_rows(std::size_t i) const {
  if (!network_ || i >= outputs_.size()) return nullptr;
  const auto layout = static_cast<OnnxOutputLayout>(outputs_[i].layout);
  // Channels last, a map's pixels are rows of its channels; rows last are the rows themselves.
  if (layout != OnnxOutputLayout::kNchw && layout != OnnxOutputLayout::kRowsLast) return nullptr;
  return network_->output(i);
}

}  // namespace framelens
