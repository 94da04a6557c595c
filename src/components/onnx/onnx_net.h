// Loading an ONNX model into cv::dnn with its declared signature, and the output checks that keep
// the decoders inside the tensors they read.
#ifndef FRAMELENS_COMPONENTS_ONNX_NET_H
#define FRAMELENS_COMPONENTS_ONNX_NET_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/dnn.hpp>

#include "components/onnx/onnx_shape.h"
#include "components/runtime/inference_target.h"

namespace framelens {

// Protocol buffers cannot encode a message beyond 2 GiB, so no ONNX model file is larger.
constexpr std::uint64_t kMostOnnxModelBytes = std::uint64_t{2} << 30;

struct OnnxNet {
  cv::dnn::Net net;
  OnnxGraphSignature signature;
  cv::Size input_size;                    // the image input, from the file or the caller's fallback
  std::vector<std::string> output_names;  // every unconnected output, in cv::dnn's order
};

// Reads the file once (refusing, before any read, what is not a regular file of at most
// kMostOnnxModelBytes), checks its signature and image input (image_input_size with
// `fallback_input`) before cv::dnn sees it, builds the network on `target` and checks that its
// layers can be shaped for that input within kMostOnnxActivationBytes of buffers. Throws
// std::runtime_error starting with `what` on any of these faults.
OnnxNet load_onnx_net(const std::string& path, InferenceTarget target, const std::string& what,
                      cv::Size fallback_input);
// The same for a file's bytes already read (and its signature already checked).
OnnxNet load_onnx_bytes(const std::vector<unsigned char>& bytes, OnnxGraphSignature signature,
                        cv::Size input_size, InferenceTarget target, const std::string& what);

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
