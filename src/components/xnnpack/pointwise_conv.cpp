#include "components/xnnpack/pointwise_conv.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "components/xnnpack/vector_exp.h"

namespace framelens {
namespace nhwc {

#define FRAMELENS_SIMD_KERNELS "components/xnnpack/pointwise_kernels.inc"
#include "components/xnnpack/simd_kernel_regions.inc"
#undef FRAMELENS_SIMD_KERNELS

namespace {

constexpr int kPaddedChannels = 16;  // the output channels' rounding, a multiple of every kLanes
constexpr int kColumnStep = 64;      // the widest tile's columns (AVX-512: 4 x 16)
// A block's weights (input channels x its columns) and its input rows each within about a
// quarter of a core's L2 cache, so that both stay there while the block runs.
constexpr std::size_t kBlockWeightBytes = std::size_t{256} << 10;
constexpr std::size_t kBlockInputBytes = std::size_t{256} << 10;
// Enough blocks to keep every thread of a pool busy to the end, none so small that starting
// it costs more than its products.
constexpr int kWantedBlocks = 64;
constexpr int kLeastBlockPixels = 12;  // a multiple of every kRows

std::atomic<bool>& allowed_flag() {
  static std::atomic<bool> flag([] {
    const char* value = std::getenv("FRAMELENS_POINTWISE");
    return value == nullptr || std::strcmp(value, "0") != 0;
  }());
  return flag;
}

}  // namespace

bool pointwise_allowed() {
  return allowed_flag().load(std::memory_order_relaxed);
}

void allow_pointwise(bool allowed) {
  allowed_flag().store(allowed, std::memory_order_relaxed);
}

namespace {

bool is_pointwise(const ConvParams& p, const Shape& in, const Shape& out) {
  return p.kernel_h == 1 && p.kernel_w == 1 && p.stride_h == 1 && p.stride_w == 1 &&
         p.dilation_h == 1 && p.dilation_w == 1 && p.groups == 1 && p.pad.top == 0 &&
         p.pad.bottom == 0 && p.pad.left == 0 && p.pad.right == 0 && out.h == in.h &&
         out.w == in.w && out.c == p.out_channels && in.c > 0 && out.c > 0;
}

}  // namespace

bool pointwise_suits(const ConvParams& p, const Shape& in, const Shape& out) {
  return pointwise_allowed() && is_pointwise(p, in, out) && in.c >= kPointwiseLeastChannels;
}

PointwiseConv::PointwiseConv(const ConvParams& p, Shape in, Shape out, SimdLevel isa) : isa_(isa) {
  if (!is_pointwise(p, in, out) ||
      p.weights.size() != static_cast<std::size_t>(out.c) * static_cast<std::size_t>(in.c) ||
      p.bias.size() != static_cast<std::size_t>(out.c)) {
    throw std::invalid_argument(
        "a pointwise convolution takes a 1 x 1 stride-1 convolution without groups or padding");
  }
#if !defined(FRAMELENS_VECTOR_EXP_X86)
  isa_ = SimdLevel::kPortable;
#endif
  Layout& l = layout_;
  l.pixels = in.h * in.w;
  l.in_channels = in.c;
  l.out_channels = out.c;
  l.padded_out = (out.c + kPaddedChannels - 1) / kPaddedChannels * kPaddedChannels;
  l.clamp = p.clamp;
  l.epilogue = p.epilogue;

  const std::size_t row_bytes = static_cast<std::size_t>(in.c) * sizeof(float);
  const std::size_t fit_columns = kBlockWeightBytes / row_bytes / kColumnStep * kColumnStep;
  l.block_columns = static_cast<int>(
      std::min<std::size_t>(l.padded_out, std::max<std::size_t>(kColumnStep, fit_columns)));
  l.column_blocks = (l.padded_out + l.block_columns - 1) / l.block_columns;
  const int most_pixels = static_cast<int>(std::max<std::size_t>(
      kLeastBlockPixels, kBlockInputBytes / row_bytes / kLeastBlockPixels * kLeastBlockPixels));
  // Where the weights take several blocks of columns, those blocks share the wanted count, and
  // each block of pixels passes over a block of weights for more rows.
  const int pixel_blocks_wanted = (kWantedBlocks + l.column_blocks - 1) / l.column_blocks;
  const int wanted = (l.pixels + pixel_blocks_wanted - 1) / pixel_blocks_wanted;
  const int rounded = (wanted + kLeastBlockPixels - 1) / kLeastBlockPixels * kLeastBlockPixels;
  l.block_pixels = std::min({std::max(rounded, kLeastBlockPixels), most_pixels, l.pixels});
  l.pixel_blocks = (l.pixels + l.block_pixels - 1) / l.block_pixels;

  const std::size_t cp = static_cast<std::size_t>(l.padded_out);
  weights_.assign(static_cast<std::size_t>(in.c) * cp, 0.0f);
  for (int o = 0; o < out.c; ++o) {
    for (int c = 0; c < in.c; ++c) {
      weights_[static_cast<std::size_t>(c) * cp + o] =
          p.weights[static_cast<std::size_t>(o) * in.c + c];
    }
  }
  bias_.assign(cp, 0.0f);
  std::copy(p.bias.begin(), p.bias.end(), bias_.begin());
}

std::size_t PointwiseConv::weight_bytes() const {
  return (weights_.size() + bias_.size()) * sizeof(float);
}

void PointwiseConv::run(const float* x, float* y, const HostOp::Parallel& parallel) const {
  struct Context {
    const PointwiseConv* self;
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
        const PointwiseConv& self = *ctx.self;
        const Layout& l = self.layout_;
        const auto column_blocks = static_cast<std::size_t>(l.column_blocks);
        const int first = static_cast<int>(i / column_blocks) * l.block_pixels;
        const int col0 = static_cast<int>(i % column_blocks) * l.block_columns;
        const int col1 = std::min(col0 + l.block_columns, l.out_channels);
        const int count = std::min(l.block_pixels, l.pixels - first);
        if (count <= 0 || col0 >= col1) return;
        const float* w = self.weights_.data();
        const float* b = self.bias_.data();
        switch (self.isa_) {
#if defined(FRAMELENS_VECTOR_EXP_X86)
          case SimdLevel::kAvx512:
            avx512::pointwise_block(l, w, b, ctx.x, ctx.y, first, count, col0, col1);
            break;
          case SimdLevel::kAvx2Fma:
            avx2::pointwise_block(l, w, b, ctx.x, ctx.y, first, count, col0, col1);
            break;
#endif
          default:
            portable::pointwise_block(l, w, b, ctx.x, ctx.y, first, count, col0, col1);
            break;
        }
        if (l.epilogue == nullptr) return;
        // The block's part of each of its rows, still in cache.
        const std::size_t cout = static_cast<std::size_t>(l.out_channels);
        for (int p = first; p < first + count; ++p) {
          float* row = ctx.y + static_cast<std::size_t>(p) * cout + col0;
          l.epilogue(row, row, static_cast<std::size_t>(col1 - col0));
        }
      },
      &context);
}

}  // namespace nhwc
}  // namespace framelens
