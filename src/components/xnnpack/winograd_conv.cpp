/*
 * Splits a 3 x 3 stride-1 convolution into work done once and work done per forward. The
 * constructor checks the shapes, fixes the tiling and transforms the weights; after that the
 * layout, weights and bias are only read, so tasks share them without a lock. Each run cuts the
 * output into tasks of one block of tiles, and each task borrows a buffer from the
 * WinogradScratch, calls the kernel for the chosen instruction level and gives the buffer back.
 */
#include "components/xnnpack/winograd_conv.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "components/xnnpack/own_kernel_switch.h"
#include "components/xnnpack/vector_exp.h"

namespace framelens {
namespace nhwc {

#define FRAMELENS_SIMD_KERNELS "components/xnnpack/winograd_kernels.inc"
#include "components/xnnpack/simd_kernel_regions.inc"
#undef FRAMELENS_SIMD_KERNELS

namespace {

// Bytes of a block's transformed tiles and products, within a core's L2 cache beside the
// weights of a position.
constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
// Binds when there are few channels: with 16 in and 16 out a tile takes 2 KiB, so 128 tiles would
// fit kBlockBytes.
constexpr int kMostBlockTiles = 64;
// At least so many tiles share each pass over the weights, past kBlockBytes if need be: 256
// channels in and out ran 1.8 x as fast as XNNPACK in blocks of 16 tiles, 1.0 x in blocks of 4.
constexpr int kLeastBlockTiles = 16;
constexpr int kPaddedChannels = 16;  // the output channels' rounding, a multiple of every kLanes
constexpr int kMostRows = 6;         // the largest kRows, for the scratch size

OwnKernelSwitch& kernel_switch() {
  static OwnKernelSwitch on("FRAMELENS_WINOGRAD");
  return on;
}

}  // namespace

bool winograd_allowed() {
  return kernel_switch().allowed();
}

void allow_winograd(bool allowed) {
  kernel_switch().allow(allowed);
}

bool winograd_suits(const ConvParams& p, const Shape& in, const Shape& out) {
  if (!winograd_allowed()) return false;
  if (p.kernel_h != 3 || p.kernel_w != 3 || p.stride_h != 1 || p.stride_w != 1 ||
      p.dilation_h != 1 || p.dilation_w != 1 || p.groups != 1) {
    return false;
  }
  if (in.c < kWinogradLeastChannels || out.c < kWinogradLeastChannels) return false;
  // The limit counts the padded channels, as they are stored: 256 in and 512 out take exactly 8
  // MiB and pass, 512 in and 512 out take 16 MiB and do not.
  const std::size_t padded =
      static_cast<std::size_t>((out.c + kPaddedChannels - 1) / kPaddedChannels * kPaddedChannels);
  return 16 * static_cast<std::size_t>(in.c) * padded * sizeof(float) <= kWinogradMostWeightBytes;
}

// Checks less than winograd_suits in one way, leaving out the switch, the channel minimum and the
// weight limit, and more in another: the output size and the weight and bias counts must agree
// with the parameters.
WinogradConv::WinogradConv(const ConvParams& p, Shape in, Shape out, SimdLevel isa) : isa_(isa) {
  if (p.kernel_h != 3 || p.kernel_w != 3 || p.stride_h != 1 || p.stride_w != 1 ||
      p.dilation_h != 1 || p.dilation_w != 1 || p.groups != 1 || out.c != p.out_channels ||
      out.h != in.h + p.pad.top + p.pad.bottom - 2 ||
      out.w != in.w + p.pad.left + p.pad.right - 2 ||
      p.weights.size() != static_cast<std::size_t>(out.c) * 9 * in.c ||
      p.bias.size() != static_cast<std::size_t>(out.c)) {
    throw std::invalid_argument("Winograd F(2x2, 3x3) takes a 3 x 3 stride-1 convolution");
  }
#if !defined(FRAMELENS_VECTOR_EXP_X86)
  isa_ = SimdLevel::kPortable;
#endif
  Layout& l = layout_;
  l.in = in;
  l.out = out;
  l.pad_top = p.pad.top;
  l.pad_left = p.pad.left;
  // Rounded up, so an odd size gets a last tile that is half outside: 19 rows make 10 tiles.
  l.tiles_h = (out.h + 1) / 2;
  l.tiles_w = (out.w + 1) / 2;
  l.padded_out = (out.c + kPaddedChannels - 1) / kPaddedChannels * kPaddedChannels;
  l.clamp = p.clamp;
  l.epilogue = p.epilogue;
  // One tile holds 16 positions of every input channel and every padded output channel. With 64 in
  // and 64 out that is 8 KiB, so 32 tiles fit; with 256 and 256 only 8 fit, and the minimum raises
  // them to 16.
  const std::size_t tile_bytes = 16 * sizeof(float) * static_cast<std::size_t>(in.c + l.padded_out);
  const int fit = static_cast<int>(std::max<std::size_t>(1, kBlockBytes / tile_bytes));
  int block = std::min({std::max(fit, kLeastBlockTiles), kMostBlockTiles, l.tiles_w});
  l.blocks_per_row = (l.tiles_w + block - 1) / block;
  // With 40 tiles and room for 32, two blocks of 20 replace one of 32 and one of 8, so threads get
  // equal work.
  l.block = (l.tiles_w + l.blocks_per_row - 1) / l.blocks_per_row;  // even blocks

  // U = G g G^T per channel pair, G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1], in double.
  static const double kG[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
  const std::size_t cp = static_cast<std::size_t>(l.padded_out);
  // Channels past out.c keep zero weights, so whole vectors can be processed without a special
  // case for the last ones.
  weights_.assign(16 * static_cast<std::size_t>(in.c) * cp, 0.0f);
  for (int o = 0; o < out.c; ++o) {
    for (int c = 0; c < in.c; ++c) {
      double g[3][3];
      for (int ky = 0; ky < 3; ++ky) {
        for (int kx = 0; kx < 3; ++kx) {
          g[ky][kx] = p.weights[((static_cast<std::size_t>(o) * 3 + ky) * 3 + kx) * in.c + c];
        }
      }
      double gg[4][3];  // G g
      for (int i = 0; i < 4; ++i) {
        for (int b = 0; b < 3; ++b) {
          gg[i][b] = kG[i][0] * g[0][b] + kG[i][1] * g[1][b] + kG[i][2] * g[2][b];
        }
      }
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          // For a kernel of nine ones, gg[1] is 1.5 throughout and u at i = j = 1 is 2.25.
          const double u = gg[i][0] * kG[j][0] + gg[i][1] * kG[j][1] + gg[i][2] * kG[j][2];
          // Output channels are innermost here, whereas p.weights has input channels innermost.
          weights_[(static_cast<std::size_t>(i * 4 + j) * in.c + c) * cp + o] =
              static_cast<float>(u);
        }
      }
    }
  }
  bias_.assign(cp, 0.0f);
  std::copy(p.bias.begin(), p.bias.end(), bias_.begin());
}

WinogradScratch::WinogradScratch(std::size_t slots)
    : buffers_(std::max<std::size_t>(1, slots)),
      taken_(std::make_unique<std::atomic<bool>[]>(buffers_.size())) {
  for (std::size_t i = 0; i < buffers_.size(); ++i) taken_[i] = false;
}

// Never waits: it takes the first free slot, or uses spare_ when none is free, which slot_ equal
// to the number of buffers marks. The contents are whatever an earlier block left.
WinogradScratch::Lease::Lease(WinogradScratch& scratch, std::size_t floats)
    : scratch_(scratch), slot_(scratch.buffers_.size()) {
  for (std::size_t i = 0; i < scratch.buffers_.size(); ++i) {
    bool expected = false;
    // The acquire pairs with the release in the destructor, so the last holder's writes and any
    // resize are visible here.
    if (scratch.taken_[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      slot_ = i;
      break;
    }
  }
  std::vector<float>& buffer = slot_ < scratch.buffers_.size() ? scratch.buffers_[slot_] : spare_;
  if (buffer.size() < floats) buffer.resize(floats);
  data_ = buffer.data();
}

WinogradScratch::Lease::~Lease() {
  if (slot_ < scratch_.buffers_.size()) {
    scratch_.taken_[slot_].store(false, std::memory_order_release);
  }
}

std::size_t WinogradConv::weight_bytes() const {
  return (weights_.size() + bias_.size()) * sizeof(float);
}

// x and y must not overlap, since neighbouring tiles read shared input while others write. The
// context is on this stack frame, so parallel.run must return only after the last task.
void WinogradConv::run(const float* x, float* y, const HostOp::Parallel& parallel,
                       WinogradScratch& scratch) const {
  struct Context {
    const WinogradConv* self;
    const float* x;
    float* y;
    WinogradScratch* scratch;
  };
  Context context{this, x, y, &scratch};
  const std::size_t tasks =
      static_cast<std::size_t>(layout_.tiles_h) * static_cast<std::size_t>(layout_.blocks_per_row);
  parallel.run(
      tasks,
      [](void* c, std::size_t i) {
        const Context& ctx = *static_cast<const Context*>(c);
        const WinogradConv& self = *ctx.self;
        const Layout& l = self.layout_;
        // With 33 tiles in blocks of 17, two per row, task 5 is row 2 from tile 17, with the 16
        // tiles left.
        const int ty = static_cast<int>(i / static_cast<std::size_t>(l.blocks_per_row));
        const int tx0 = static_cast<int>(i % static_cast<std::size_t>(l.blocks_per_row)) * l.block;
        const int count = std::min(l.block, l.tiles_w - tx0);
        if (count <= 0) return;
        // At least any kRows' rounding of the block; each position's stride adds under 64 floats.
        const int rows = l.block + kMostRows;
        WinogradScratch::Lease lease(
            *ctx.scratch,
            16 * (static_cast<std::size_t>(rows) * static_cast<std::size_t>(l.in.c + l.padded_out) +
                  128));
        float* buffer = lease.data();
        const float* w = self.weights_.data();
        const float* b = self.bias_.data();
        FRAMELENS_SIMD_DISPATCH(self.isa_,
                                run_block(l, w, b, ctx.x, ctx.y, ty, tx0, count, buffer));
      },
      &context);
}

}  // namespace nhwc
}  // namespace framelens
