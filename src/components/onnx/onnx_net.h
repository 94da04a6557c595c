// Loading an ONNX model into cv::dnn with its declared signature, and the output checks that keep
// the decoders inside the tensors they read.
#ifndef FRAMELENS_COMPONENTS_ONNX_NET_H
#define FRAMELENS_COMPONENTS_ONNX_NET_H

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "components/onnx/onnx_shape.h"
#include "components/runtime/inference_target.h"

namespace framelens {

struct OnnxNet {
  cv::dnn::Net net;
  OnnxGraphSignature signature;
  std::vector<std::string> output_names;  // every unconnected output, in cv::dnn's order
};

// Reads the file once, checks its signature and builds the network on `target`. Throws
// std::runtime_error starting with `what` when the file cannot be read, is not a well-formed
// ONNX model, or cv::dnn cannot import it.
OnnxNet load_onnx_net(const std::string& path, InferenceTarget target, const std::string& what);

// Runs the network on `blob` into `outputs`; a cv::dnn failure becomes a std::runtime_error
// starting with `what`.
void run_onnx_net(OnnxNet& model, const cv::Mat& blob, std::vector<cv::Mat>& outputs,
                  const std::string& what);

// The shape of each output; throws std::runtime_error starting with `what` unless every output
// is a continuous float tensor.
std::vector<std::vector<int>> float_output_shapes(const std::vector<cv::Mat>& outputs,
                                                  const std::string& what);

// Throws std::runtime_error starting with `what` unless the outputs are continuous float tensors
// of exactly the given shapes (those the decoder was planned for).
void expect_output_shapes(const std::vector<cv::Mat>& outputs,
                          const std::vector<std::vector<int>>& shapes, const std::string& what);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_ONNX_NET_H
