// A 3 x 3 stride-1 convolution by Winograd's F(2x2, 3x3): each 2 x 2 block of outputs comes from
// its 4 x 4 input patch through 16 products per channel pair instead of 36. The input patches
// are transformed (B^T d B), multiplied with the transformed weights (G g G^T) as 16 matrix
// products over the channels, and transformed back (A^T m A) with the bias, the clamp and the
// epilogue applied while the outputs are in cache. The work runs in blocks of tiles along a row
// of tiles, each block's transformed tiles within a core's caches.
//
// The vector code is chosen at run time (AVX-512, else AVX2 with FMA, else portable loops).
// Results differ from the direct sum by rounding only: the transforms add and subtract at most
// four terms twice and halve, so the error stays within a few float ulps of the sum of the
// products' magnitudes (the tests bound it by 1e-5 of that sum).
#ifndef FRAMELENS_COMPONENTS_XNNPACK_WINOGRAD_CONV_H
#define FRAMELENS_COMPONENTS_XNNPACK_WINOGRAD_CONV_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/shared_convolution.h"
#include "components/xnnpack/simd_dispatch.h"

namespace framelens {
namespace nhwc {

// Whether a convolution runs by Winograd: a 3 x 3 kernel of stride and dilation 1 without
// groups, at least kWinogradLeastChannels in and out channels, and transformed weights of at most
// kWinogradMostWeightBytes. Measured one convolution at a time against XNNPACK's
// (engines_bench --only convs, 1 and 4 threads, interleaved): 1.3-2.0 x as fast on SCRFD 2.5g's
// 24- to 80-channel maps and 1.5-2.0 x on YOLOv4's maps of 32 to 256 channels in, up to 512 out;
// no faster for 12 channels (each tile's transforms cost about what its products save). YOLOv4's
// 19 x 19 maps of 512 channels in, 16-32 MiB of weights transformed, are left to the matrix
// product (gemm_conv.h), whose weights a pool holds once too: measured against XNNPACK at
// 1, 4 and 15 threads, Winograd was 0.8-1.0 x (512 out) and 1.0-1.4 x (1024 out) on one thread
// and no faster on 15, where a 19 x 19 map gives only 10 blocks of tiles (splitting each block
// over the output channels too made no measurable difference), so the rule does not depend on
// whether the weights are shared.
bool winograd_suits(const ConvParams& p, const Shape& in, const Shape& out);

constexpr int kWinogradLeastChannels = 16;
constexpr std::size_t kWinogradMostWeightBytes = std::size_t{8} << 20;  // 256 x 512 channels

// Whether winograd_suits may accept a convolution at all: by default unless the environment
// holds FRAMELENS_WINOGRAD=0 when first asked; the benchmarks set it to compare both ways in
// one process. Read when a network is built.
bool winograd_allowed();
void allow_winograd(bool allowed);

// Scratch for the blocks of Winograd convolutions: one buffer for each thread that runs a block
// at a time, grown on first use and kept by its owner (a network) between forwards. Owned, not
// per thread, so that no thread of the host keeps memory or destructors of the library's after
// the network is gone (a thread-local buffer pins the shared library in memory on unload).
class WinogradScratch {
 public:
  // `slots`: the most threads that run blocks at once; more at a time get a buffer of their own.
  explicit WinogradScratch(std::size_t slots);

  // A buffer of at least `floats` floats for the calling thread's block, held until released.
  class Lease {
   public:
    Lease(WinogradScratch& scratch, std::size_t floats);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    float* data() { return data_; }

   private:
    WinogradScratch& scratch_;
    std::size_t slot_;
    std::vector<float> spare_;  // when every slot is taken
    float* data_ = nullptr;
  };

 private:
  std::vector<std::vector<float>> buffers_;
  std::unique_ptr<std::atomic<bool>[]> taken_;
};

class WinogradConv final : public SharedConvolution {
 public:
  // Throws std::invalid_argument when winograd_suits would not accept the shapes' kernel.
  WinogradConv(const ConvParams& p, Shape in, Shape out, SimdLevel isa = cpu_simd_level());

  // y = conv(x), in the graph's layout; the work is split with `parallel`, each block's
  // transforms in a buffer of `scratch`.
  void run(const float* x, float* y, const HostOp::Parallel& parallel,
           WinogradScratch& scratch) const;

  // Bytes of the transformed weights and bias it keeps.
  std::size_t weight_bytes() const override;

  // The block sizes and layout, for the kernels.
  struct Layout {
    Shape in;
    Shape out;
    int pad_top = 0;
    int pad_left = 0;
    int tiles_h = 0;  // rows of 2 x 2 output tiles
    int tiles_w = 0;
    int block = 0;           // tiles in one block along a row
    int blocks_per_row = 0;  // ceil(tiles_w / block)
    int padded_out = 0;      // output channels rounded up to 16
    Clamp clamp;
    ConvParams::Epilogue epilogue = nullptr;
  };

 private:
  Layout layout_;
  SimdLevel isa_;
  std::vector<float> weights_;  // [16 positions][in channels][padded_out]
  std::vector<float> bias_;     // padded_out values
};

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_WINOGRAD_CONV_H
