// Lowering an ONNX graph onto the engine's channels-last network (components/xnnpack): static
// shapes for one input size, shape chains folded into constants, Conv / Add followed by Relu as
// one operation with a clamp, x * Sigmoid(x) as SiLU, the Focus slices as strided slices (with the
// convolution after them, one convolution: space_to_depth_fusion.h), and a
// detection tail's Reshape / Transpose as changes of how the rows are read.
//
// A graph with any operation, attribute or shape the lowering does not map is refused whole:
// OnnxNotMapped names the node and what is missing, and the model runs on OpenCV instead.
#ifndef FRAMELENS_COMPONENTS_ONNX_LOWERING_H
#define FRAMELENS_COMPONENTS_ONNX_LOWERING_H

#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "components/onnx/onnx_graph.h"
#include "components/xnnpack/nhwc_graph.h"

namespace framelens {

class OnnxNotMapped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How an output's channels-last values are laid out in the ONNX tensor the decoders read.
enum class OnnxOutputLayout {
  kNchw,       // [1, C, H, W]: the engine's H x W x C transposed
  kRowsLast,   // [1, N, C]: the engine's rows as they are
  kRowsFirst,  // [1, C, N]: the engine's rows transposed
};

struct LoweredOutput {
  std::string name;
  std::vector<int> dims;  // the ONNX shape
  OnnxOutputLayout layout = OnnxOutputLayout::kNchw;
};

struct LoweredOnnx {
  nhwc::Graph graph;
  std::vector<LoweredOutput> outputs;  // in the file's output order
};

// Lowers the graph for an image input of `input` pixels ([1, 3, height, width]). Throws
// OnnxNotMapped naming what does not map, or std::runtime_error for a malformed graph.
LoweredOnnx lower_onnx(const OnnxGraph& graph, cv::Size input);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_ONNX_LOWERING_H
