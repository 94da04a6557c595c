// Bands of output rows for a convolution whose XNNPACK indirection buffer would be large.
//
// XNNPACK keeps, per convolution operator, one input pointer per kernel tap and output pixel
// (9 x 8 bytes a pixel for a 3 x 3 kernel: 7 MiB at 320 x 320), in every loaded instance. Run in
// bands of output rows, an operator needs pointers for one band only; each band reads the input
// rows it covers, with the top padding in the first band and the bottom padding in the last.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_CONV_BANDS_H
#define FRAMELENS_COMPONENTS_XNNPACK_CONV_BANDS_H

#include <cstddef>
#include <vector>

#include "components/xnnpack/nhwc_graph.h"

namespace framelens {
namespace nhwc {

// The most indirection bytes an operator may hold before its convolution runs in bands.
constexpr std::size_t kMostIndirectionBytes = std::size_t{128} << 10;

// The indirection bytes XNNPACK keeps for the convolution over the whole output (0 for a 1 x 1
// kernel of stride 1 without padding, which it runs as a plain matrix product).
std::size_t conv_indirection_bytes(const ConvParams& p, const Shape& out);

struct ConvBand {
  int output_begin = 0;  // the band's first output row
  int output_rows = 0;
  int input_begin = 0;  // the first input row it reads
  int input_rows = 0;
  int pad_top = 0;  // padding rows above and below the rows it reads
  int pad_bottom = 0;
};

// Bands of output rows of at most `most_bytes` indirection bytes each, in order, covering
// out_h rows; empty when one band would cover the whole output or when a band would read no
// input row (padding as tall as the kernel).
std::vector<ConvBand> conv_bands(const ConvParams& p, int in_h, int out_h, int out_w,
                                 std::size_t most_bytes = kMostIndirectionBytes);

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_CONV_BANDS_H
