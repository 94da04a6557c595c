// A 1 x 1 stride-1 convolution without groups as one matrix product over the pixels of the
// channels-last map: y[pixel][out] = bias[out] + sum over in of x[pixel][in] x w[in][out], then
// the clamp and the epilogue while the rows are in cache. XNNPACK runs the same product but
// packs the weights inside each network's operator; these are packed once and never written
// again, so the instances of a pool hold them once (shared_weights.h).
//
// The work runs in blocks of pixels by blocks of output channels, each block's weights and
// input rows within a core's L2 cache; the vector code is chosen at run time (AVX-512, else
// AVX2 with FMA, else portable loops). Each output is the bias plus the products added in input
// channel order, as one fused multiply-add after another.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_POINTWISE_CONV_H
#define FRAMELENS_COMPONENTS_XNNPACK_POINTWISE_CONV_H

#include <cstddef>
#include <vector>

#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/shared_convolution.h"
#include "components/xnnpack/simd_dispatch.h"

namespace framelens {
namespace nhwc {

// Whether a convolution runs as PointwiseConv: a 1 x 1 kernel of stride and dilation 1, no
// padding, no groups, and at least kPointwiseLeastChannels in.
bool pointwise_suits(const ConvParams& p, const Shape& in, const Shape& out);

constexpr int kPointwiseLeastChannels = 8;

// Whether pointwise_suits may accept a convolution at all: by default unless the environment
// holds FRAMELENS_POINTWISE=0 when first asked; the benchmarks set it to compare both ways in
// one process. Read when a network is built.
bool pointwise_allowed();
void allow_pointwise(bool allowed);

class PointwiseConv final : public SharedConvolution {
 public:
  // Throws std::invalid_argument when the parameters and shapes are not a 1 x 1 stride-1
  // convolution without groups or padding.
  PointwiseConv(const ConvParams& p, Shape in, Shape out, SimdLevel isa = cpu_simd_level());

  // y = conv(x), in the graph's layout, the blocks split with `parallel`.
  void run(const float* x, float* y, const HostOp::Parallel& parallel) const;

  std::size_t weight_bytes() const override;

  // The blocks and layout, for the kernels.
  struct Layout {
    int pixels = 0;
    int in_channels = 0;
    int out_channels = 0;
    int padded_out = 0;     // output channels rounded up to 16
    int block_pixels = 0;   // pixels of one block
    int block_columns = 0;  // output channels of one block, a multiple of 64 or all of them
    int pixel_blocks = 0;
    int column_blocks = 0;
    Clamp clamp;
    ConvParams::Epilogue epilogue = nullptr;
  };
  const Layout& layout() const { return layout_; }

 private:
  Layout layout_;
  SimdLevel isa_;
  std::vector<float> weights_;  // [in channels][padded_out]
  std::vector<float> bias_;     // padded_out values
};

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_POINTWISE_CONV_H
