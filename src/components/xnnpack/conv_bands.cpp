#include "components/xnnpack/conv_bands.h"

#include <algorithm>

namespace framelens {
namespace nhwc {

std::size_t conv_indirection_bytes(const ConvParams& p, const Shape& out) {
  const bool plain_product = p.kernel_h == 1 && p.kernel_w == 1 && p.stride_h == 1 &&
                             p.stride_w == 1 && p.pad.top == 0 && p.pad.bottom == 0 &&
                             p.pad.left == 0 && p.pad.right == 0;
  if (plain_product || out.h <= 0 || out.w <= 0) return 0;
  return static_cast<std::size_t>(p.kernel_h) * static_cast<std::size_t>(p.kernel_w) *
         static_cast<std::size_t>(out.h) * static_cast<std::size_t>(out.w) * sizeof(void*);
}

std::vector<ConvBand> conv_bands(const ConvParams& p, int in_h, int out_h, int out_w,
                                 std::size_t most_bytes) {
  std::vector<ConvBand> bands;
  if (out_h <= 0 || out_w <= 0 || in_h <= 0) return bands;
  const std::size_t row_bytes = static_cast<std::size_t>(p.kernel_h) *
                                static_cast<std::size_t>(p.kernel_w) *
                                static_cast<std::size_t>(out_w) * sizeof(void*);
  const int rows = static_cast<int>(std::max<std::size_t>(
      1, std::min<std::size_t>(most_bytes / std::max<std::size_t>(row_bytes, 1),
                               static_cast<std::size_t>(out_h))));
  if (rows >= out_h) return bands;
  const int reach = (p.kernel_h - 1) * p.dilation_h + 1;  // input rows one output row spans
  for (int begin = 0; begin < out_h; begin += rows) {
    const int end = std::min(out_h, begin + rows);
    const int first = begin * p.stride_h - static_cast<int>(p.pad.top);
    const int last = (end - 1) * p.stride_h - static_cast<int>(p.pad.top) + reach;  // exclusive
    ConvBand band;
    band.output_begin = begin;
    band.output_rows = end - begin;
    band.input_begin = std::max(0, first);
    band.input_rows = std::min(in_h, last) - band.input_begin;
    band.pad_top = band.input_begin - first;
    band.pad_bottom = last - std::min(in_h, last);
    if (band.input_rows <= 0) return {};
    bands.push_back(band);
  }
  return bands;
}

}  // namespace nhwc
}  // namespace framelens
