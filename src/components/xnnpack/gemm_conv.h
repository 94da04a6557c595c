// A convolution without groups as one matrix product over its output pixels' patches, read in
// place from the channels-last input: y[pixel][out] = bias[out] + sum over the kernel's taps
// and the input channels of x[tap of pixel][in] x w[tap][in][out], then the clamp and the
// epilogue while the rows are in cache. XNNPACK runs the same product but packs the weights
// inside each network's operator; these are packed once and never written again, so the
// instances of a pool hold them once (shared_weights.h). A tap outside the input reads a row of
// zeros, which is the padding.
//
// The work runs in blocks of pixels by blocks of output channels; within a block, the taps go
// in groups whose weights stay within a core's L2 cache while every pixel of the block passes
// over them, the running sums kept in the output between groups. The vector code is chosen at
// run time (AVX-512, else AVX2 with FMA, else portable loops). Each output is the bias plus the
// products added tap by tap, input channel by input channel, each a fused multiply-add on the
// vector paths.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_GEMM_CONV_H
#define FRAMELENS_COMPONENTS_XNNPACK_GEMM_CONV_H

#include <cstddef>
#include <vector>

#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/shared_convolution.h"
#include "components/xnnpack/simd_dispatch.h"

namespace framelens {
namespace nhwc {

// Whether a convolution runs as GemmConv: no groups, at least kGemmLeastChannels in for a
// 1 x 1 kernel and kGemmLeastTapChannels for a larger one, and at least kGemmLeastOutChannels
// out. Measured one convolution at a time against XNNPACK's (engines_bench --only gemm, 1, 4
// and 15 threads, interleaved): 1.0-1.2 x on the 1 x 1 shapes of yolox-nano and YOLOv4, 1.5-2.2 x
// on YOLOv4's 3 x 3 convolutions of 512 channels in (which Winograd leaves for their weights'
// size), about 1.0-1.1 x on its strided ones; 0.7-0.85 x on one thread for 16 channels in of a
// 3 x 3 kernel (each tap's product too short for its pointers) and for 4 channels out (a vector
// mostly of padding), which XNNPACK keeps, as it keeps the 3-channel stems.
bool gemm_conv_suits(const ConvParams& p, const Shape& in, const Shape& out);

constexpr int kGemmLeastChannels = 8;
constexpr int kGemmLeastTapChannels = 32;
constexpr int kGemmLeastOutChannels = 16;
constexpr int kGemmMostGroupTaps = 64;  // taps of one group, whose rows a tile points to at once

// Whether gemm_conv_suits may accept a convolution at all: by default unless the environment
// holds FRAMELENS_GEMM_CONV=0 when first asked; the benchmarks set it to compare both ways in
// one process. Read when a network is built.
bool gemm_conv_allowed();
void allow_gemm_conv(bool allowed);

class GemmConv final : public SharedConvolution {
 public:
  // Throws std::invalid_argument when the parameters and shapes are not a convolution without
  // groups whose output has the given shape.
  GemmConv(const ConvParams& p, Shape in, Shape out, SimdLevel isa = cpu_simd_level());
  GemmConv(const GemmConv&) = delete;  // the layout points into its own zeros
  GemmConv& operator=(const GemmConv&) = delete;

  // y = conv(x), in the graph's layout, the blocks split with `parallel`.
  void run(const float* x, float* y, const HostOp::Parallel& parallel) const;

  std::size_t weight_bytes() const override;

  // The kernel, blocks and layout, for the kernels.
  struct Layout {
    Shape in;
    Shape out;
    int kernel_h = 1, kernel_w = 1;
    int stride_h = 1, stride_w = 1;
    int dilation_h = 1, dilation_w = 1;
    int pad_top = 0, pad_left = 0;
    bool plain = false;      // 1 x 1, stride 1, no padding: a pixel's one tap is its own row
    int taps = 1;            // kernel_h x kernel_w
    int padded_out = 0;      // output channels rounded up to 16
    int taps_per_group = 1;  // taps whose weights a block's pixels pass over together
    int block_pixels = 0;    // pixels of one block
    int block_columns = 0;   // output channels of one block, a multiple of 64 or all of them
    int pixel_blocks = 0;
    int column_blocks = 0;
    Clamp clamp;
    ConvParams::Epilogue epilogue = nullptr;
    const float* zeros = nullptr;  // in.c zeros, the row a tap outside the input reads
  };
  const Layout& layout() const { return layout_; }

 private:
  Layout layout_;
  SimdLevel isa_;
  std::vector<float> weights_;  // [tap][in channels][padded_out]
  std::vector<float> bias_;     // padded_out values
  std::vector<float> zeros_;
};

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_GEMM_CONV_H
