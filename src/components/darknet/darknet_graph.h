// A lowered darknet network as the XNNPACK engine's graph: convolutions with their folded
// weights, the activations (relu as the convolution's clamp, logistic as a sigmoid, leaky and
// mish as host loops), pools, concatenations, channel slices, additions, nearest upsampling,
// and each [yolo] layer as a host op that writes the rows the decoder reads.
#ifndef FRAMELENS_COMPONENTS_DARKNET_GRAPH_H
#define FRAMELENS_COMPONENTS_DARKNET_GRAPH_H

#include <vector>

#include "components/darknet/darknet_cfg.h"
#include "components/darknet/darknet_lowering.h"
#include "components/darknet/yolo_head.h"
#include "components/xnnpack/nhwc_graph.h"

namespace framelens {

struct DarknetGraph {
  nhwc::Graph graph;                  // input: height x width x 3 (RGB, 0..1)
  std::vector<YoloHeadParams> heads;  // one per graph output, in the cfg's order
};

// `parameters`: the weights file's floats after its header, plan.parameter_floats of them.
// `lowering` must be mapped. Throws std::runtime_error when the engine's graph refuses a step.
DarknetGraph build_darknet_graph(const DarknetLowering& lowering, const DarknetNetwork& plan,
                                 const float* parameters);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_GRAPH_H
