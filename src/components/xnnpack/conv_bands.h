// Bands of output rows for a convolution whose XNNPACK indirection buffer would be large.
//
// XNNPACK keeps, per convolution operator, one input pointer per kernel tap and output pixel
// (9 x 8 bytes a pixel for a 3 x 3 kernel: 7 MiB at 320 x 320), in every loaded instance. Run in
// bands of output rows, an operator needs pointers for one band only; each band reads the input
// rows it covers. The rows whose window reaches the top or bottom padding make bands of their
// own (one operator each, a row or two), so the operator of the middle bands, the one that
// holds a large buffer, is the only one per convolution.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_CONV_BANDS_H
#define FRAMELENS_COMPONENTS_XNNPACK_CONV_BANDS_H

#include <cstddef>
#include <vector>

#include "components/xnnpack/nhwc_graph.h"

namespace framelens {
namespace nhwc {

// The most indirection bytes the convolution operators of one loaded network hold together (on
// SCRFD at 640 the whole buffers would take 42 MB an instance): a network of many large
// convolutions runs them in bands smaller than kMostBandBytes.
constexpr std::size_t kMostNetworkIndirectionBytes = std::size_t{12} << 20;

// The most indirection bytes of one band: a band's pointers, input rows and output rows then
// stay in a core's caches, which makes a convolution in such bands faster than whole or in
// larger bands on one thread and on four alike (SCRFD at 640, measured interleaved), although
// each band is set up in every forward.
constexpr std::size_t kMostBandBytes = std::size_t{128} << 10;

// The most indirection bytes of one band on a pool of threads, within the network's budget:
// the bands on a pool take up to as many times a band's bytes on one thread as the engine
// takes threads (nhwc_network.cpp), so that each thread's share of a band is as large as a band
// on one thread, and a depthwise convolution, which XNNPACK splits by output rows, has rows for
// every thread.
constexpr std::size_t kMostPoolBandBytes = std::size_t{2} << 20;

// The most weight bytes of a convolution whose larger bands on a pool have an operator of their
// own (which packs the weights once more).
constexpr std::size_t kMostPoolBandWeightBytes = std::size_t{1} << 20;

// The indirection bytes XNNPACK keeps for the convolution over the whole output (0 for a 1 x 1
// kernel of stride 1 without padding, which it runs as a plain matrix product).
std::size_t conv_indirection_bytes(const ConvParams& p, const Shape& out);

// For each convolution's whole indirection bytes, the most bytes one of its bands may take
// (its whole bytes when it runs whole), so that all of them together stay within `budget`
// with the fewest bands in all: n bands of a convolution of b bytes hold b / n, so the sum of
// the bands is least for n in proportion to the square root of b.
std::vector<std::size_t> band_byte_limits(const std::vector<std::size_t>& whole_bytes,
                                          std::size_t budget = kMostNetworkIndirectionBytes);

// For each convolution, the most indirection bytes of one middle band on a pool, from an
// operator of its own beside those of one thread (0: the pool runs the bands of one thread):
// up to kMostPoolBandBytes or its whole bytes, shared in proportion out of what `budget` leaves
// over the bands of one thread (`alone`, as band_byte_limits and kMostBandBytes give them), so
// that both operators together stay within `budget` whenever `alone` does.
std::vector<std::size_t> pool_band_byte_limits(const std::vector<std::size_t>& whole_bytes,
                                               const std::vector<std::size_t>& alone,
                                               std::size_t budget = kMostNetworkIndirectionBytes);

struct ConvBand {
  int output_begin = 0;  // the band's first output row
  int output_rows = 0;
  int input_begin = 0;  // the first input row it reads
  int input_rows = 0;
  int pad_top = 0;  // padding rows above and below the rows it reads
  int pad_bottom = 0;
};

// Bands of output rows covering out_h rows in order: the rows that reach the top padding, then
// middle bands of at most `most_bytes` indirection bytes each, then the rows that reach the
// bottom padding. Empty when the whole output fits in `most_bytes` or when a band would read no
// input row (padding as tall as the kernel).
std::vector<ConvBand> conv_bands(const ConvParams& p, int in_h, int out_h, int out_w,
                                 std::size_t most_bytes);

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_CONV_BANDS_H
