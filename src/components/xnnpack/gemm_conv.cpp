#include "components/xnnpack/gemm_conv.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "components/xnnpack/own_kernel_switch.h"
#include "components/xnnpack/vector_exp.h"

namespace framelens {
namespace nhwc {

#define FRAMELENS_SIMD_KERNELS "components/xnnpack/gemm_kernels.inc"
#include "components/xnnpack/simd_kernel_regions.inc"
#undef FRAMELENS_SIMD_KERNELS

namespace {

constexpr int kPaddedChannels = 16;  // the output channels' rounding, a multiple of every kLanes
constexpr int kColumnStep = 64;      // the widest tile's columns (AVX-512: 4 x 16)
// A block's weights for one group of taps (its channels in x its columns) within about a
// quarter of a core's L2 cache, so that they stay there while the block's pixels pass.
constexpr std::size_t kGroupWeightBytes = std::size_t{256} << 10;
// The input rows of a block's pixels for one group of taps, within about as much.
constexpr std::size_t kBlockInputBytes = std::size_t{256} << 10;
// Enough blocks to keep every thread of a pool busy to the end, none so small that starting
// it costs more than its products.
constexpr int kWantedBlocks = 64;
constexpr int kLeastBlockPixels = 12;  // a multiple of every kRows

OwnKernelSwitch& kernel_switch() {
  static OwnKernelSwitch on("FRAMELENS_GEMM_CONV");
  return on;
}

int output_side(int in, int pad_before, int pad_after, int kernel, int stride, int dilation) {
  const int span = (kernel - 1) * dilation + 1;
  return (in + pad_before + pad_after - span) / stride + 1;
}

bool fits(const ConvParams& p, const Shape& in, const Shape& out) {
  return p.groups == 1 && p.kernel_h > 0 && p.kernel_w > 0 && p.stride_h > 0 && p.stride_w > 0 &&
         p.dilation_h > 0 && p.dilation_w > 0 && in.c > 0 && out.c > 0 && out.c == p.out_channels &&
         out.h > 0 && out.w > 0 &&
         out.h ==
             output_side(in.h, p.pad.top, p.pad.bottom, p.kernel_h, p.stride_h, p.dilation_h) &&
         out.w == output_side(in.w, p.pad.left, p.pad.right, p.kernel_w, p.stride_w, p.dilation_w);
}

}  // namespace

bool gemm_conv_allowed() {
  return kernel_switch().allowed();
}

void allow_gemm_conv(bool allowed) {
  kernel_switch().allow(allowed);
}

bool gemm_conv_suits(const ConvParams& p, const Shape& in, const Shape& out) {
  const bool one_tap = p.kernel_h == 1 && p.kernel_w == 1;
  return gemm_conv_allowed() && fits(p, in, out) &&
         in.c >= (one_tap ? kGemmLeastChannels : kGemmLeastTapChannels) &&
         out.c >= kGemmLeastOutChannels;
}

GemmConv::GemmConv(const ConvParams& p, Shape in, Shape out, SimdLevel isa) : isa_(isa) {
  const std::size_t taps = static_cast<std::size_t>(p.kernel_h) * p.kernel_w;
  if (!fits(p, in, out) ||
      p.weights.size() != static_cast<std::size_t>(out.c) * taps * static_cast<std::size_t>(in.c) ||
      p.bias.size() != static_cast<std::size_t>(out.c)) {
    throw std::invalid_argument(
        "a convolution as a matrix product takes a convolution without groups");
  }
#if !defined(FRAMELENS_VECTOR_EXP_X86)
  isa_ = SimdLevel::kPortable;
#endif
  Layout& l = layout_;
  l.in = in;
  l.out = out;
  l.kernel_h = p.kernel_h;
  l.kernel_w = p.kernel_w;
  l.stride_h = p.stride_h;
  l.stride_w = p.stride_w;
  l.dilation_h = p.dilation_h;
  l.dilation_w = p.dilation_w;
  l.pad_top = p.pad.top;
  l.pad_left = p.pad.left;
  l.plain = taps == 1 && p.stride_h == 1 && p.stride_w == 1 && p.pad.top == 0 && p.pad.left == 0 &&
            out.h == in.h && out.w == in.w;
  l.taps = static_cast<int>(taps);
  l.padded_out = (out.c + kPaddedChannels - 1) / kPaddedChannels * kPaddedChannels;
  l.clamp = p.clamp;
  l.epilogue = p.epilogue;

  // Columns: all of them where one tap's weights fit the group's bytes, else 64 at a time; taps
  // per group: as many as fit with those columns.
  const std::size_t tap_row_bytes = static_cast<std::size_t>(in.c) * sizeof(float);
  const std::size_t all_columns_bytes = tap_row_bytes * static_cast<std::size_t>(l.padded_out);
  l.block_columns =
      all_columns_bytes <= kGroupWeightBytes ? l.padded_out : std::min(l.padded_out, kColumnStep);
  l.column_blocks = (l.padded_out + l.block_columns - 1) / l.block_columns;
  const std::size_t group_tap_bytes = tap_row_bytes * static_cast<std::size_t>(l.block_columns);
  l.taps_per_group = static_cast<int>(std::clamp<std::size_t>(
      kGroupWeightBytes / group_tap_bytes, 1, static_cast<std::size_t>(kGemmMostGroupTaps)));
  l.taps_per_group = std::min(l.taps_per_group, l.taps);

  // Pixels: the blocks of columns share the wanted count, and a block's input rows for one
  // group of taps stay within kBlockInputBytes.
  const int pixels = out.h * out.w;
  const std::size_t group_row_bytes = tap_row_bytes * static_cast<std::size_t>(l.taps_per_group);
  const int most_pixels = static_cast<int>(std::max<std::size_t>(
      kLeastBlockPixels,
      kBlockInputBytes / group_row_bytes / kLeastBlockPixels * kLeastBlockPixels));
  const int pixel_blocks_wanted = (kWantedBlocks + l.column_blocks - 1) / l.column_blocks;
  const int wanted = (pixels + pixel_blocks_wanted - 1) / pixel_blocks_wanted;
  const int rounded = (wanted + kLeastBlockPixels - 1) / kLeastBlockPixels * kLeastBlockPixels;
  l.block_pixels = std::min({std::max(rounded, kLeastBlockPixels), most_pixels, pixels});
  l.pixel_blocks = (pixels + l.block_pixels - 1) / l.block_pixels;

  // OHWI to [tap][in][padded out].
  const std::size_t cp = static_cast<std::size_t>(l.padded_out);
  const std::size_t cin = static_cast<std::size_t>(in.c);
  weights_.assign(taps * cin * cp, 0.0f);
  for (std::size_t o = 0; o < static_cast<std::size_t>(out.c); ++o) {
    for (std::size_t t = 0; t < taps; ++t) {
      for (std::size_t c = 0; c < cin; ++c) {
        weights_[(t * cin + c) * cp + o] = p.weights[(o * taps + t) * cin + c];
      }
    }
  }
  bias_.assign(cp, 0.0f);
  std::copy(p.bias.begin(), p.bias.end(), bias_.begin());
  zeros_.assign(cin, 0.0f);
  l.zeros = zeros_.data();
}

std::size_t GemmConv::weight_bytes() const {
  return (weights_.size() + bias_.size() + zeros_.size()) * sizeof(float);
}

void GemmConv::run(const float* x, float* y, const HostOp::Parallel& parallel) const {
  struct Context {
    const GemmConv* self;
    const float* x;
    float* y;
  };
  Context context{this, x, y};
  const std::size_t tasks = static_cast<std::size_t>(layout_.pixel_blocks) *
                            static_cast<std::size_t>(layout_.column_blocks);
  parallel.run(
      tasks,
      [](void* c, std::size_t i) {
        const Context& ctx = *static_cast<const Context*>(c);
        const GemmConv& self = *ctx.self;
        const Layout& l = self.layout_;
        const auto column_blocks = static_cast<std::size_t>(l.column_blocks);
        const int pixels = l.out.h * l.out.w;
        const int first = static_cast<int>(i / column_blocks) * l.block_pixels;
        const int col0 = static_cast<int>(i % column_blocks) * l.block_columns;
        const int col1 = std::min(col0 + l.block_columns, l.out.c);
        const int count = std::min(l.block_pixels, pixels - first);
        if (count <= 0 || col0 >= col1) return;
        const float* w = self.weights_.data();
        const float* b = self.bias_.data();
        FRAMELENS_SIMD_DISPATCH(self.isa_,
                                gemm_block(l, w, b, ctx.x, ctx.y, first, count, col0, col1));
        if (l.epilogue == nullptr) return;
        // The block's part of each of its rows, still in cache.
        const std::size_t cout = static_cast<std::size_t>(l.out.c);
        for (int p = first; p < first + count; ++p) {
          float* row = ctx.y + static_cast<std::size_t>(p) * cout + col0;
          l.epilogue(row, row, static_cast<std::size_t>(col1 - col0));
        }
      },
      &context);
}

}  // namespace nhwc
}  // namespace framelens
