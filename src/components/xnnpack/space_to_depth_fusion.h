// A rewrite of the network description before it is compiled: the space-to-depth stem of
// YOLOX-style networks (the Focus: four strided slices of the image, (0, 0), (1, 0), (0, 1),
// (1, 1) of every 2 x 2 block, each often a slice of rows and then of columns, concatenated
// along the channels, then a convolution) becomes one space to depth (a single pass instead of
// eight slices and four copies) and the convolution with its input channels reordered to match.
//
// A 1 x 1 convolution without bias or clamp before the slices (an exported network's colour
// reordering and scaling of its input) is multiplied into that convolution's weights: it acts
// on each pixel alone and keeps zero padding zero, so the sums are the same up to the order of
// additions.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_SPACE_TO_DEPTH_FUSION_H
#define FRAMELENS_COMPONENTS_XNNPACK_SPACE_TO_DEPTH_FUSION_H

#include "components/xnnpack/nhwc_graph.h"

namespace framelens {
namespace nhwc {

// The graph with every such stem replaced; the same inputs and outputs in the same order. A
// graph without one comes back as it is.
Graph fuse_space_to_depth(const Graph& graph);

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_SPACE_TO_DEPTH_FUSION_H
