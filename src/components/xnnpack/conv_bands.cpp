#include "components/xnnpack/conv_bands.h"

#include <algorithm>
#include <cmath>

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

std::vector<std::size_t> band_byte_limits(const std::vector<std::size_t>& whole_bytes,
                                          std::size_t budget) {
  double roots = 0;
  std::size_t total = 0;
  for (std::size_t b : whole_bytes) {
    roots += std::sqrt(static_cast<double>(b));
    total += b;
  }
  std::vector<std::size_t> limits = whole_bytes;
  if (total <= budget || budget == 0) return limits;
  for (std::size_t& b : limits) {
    // b / n <= budget * sqrt(b) / roots for every convolution keeps the sum within the budget.
    const double share = static_cast<double>(budget) * std::sqrt(static_cast<double>(b)) / roots;
    const double bands = std::ceil(static_cast<double>(b) / std::max(share, 1.0));
    if (bands > 1) b = static_cast<std::size_t>(static_cast<double>(b) / bands);
  }
  return limits;
}

std::vector<std::size_t> pool_band_byte_limits(const std::vector<std::size_t>& whole_bytes,
                                               const std::vector<std::size_t>& alone,
                                               std::size_t budget) {
  std::vector<std::size_t> limits(alone.size(), 0);
  std::size_t alone_total = 0;
  std::size_t wanted = 0;
  for (std::size_t i = 0; i < alone.size(); ++i) {
    alone_total += alone[i];
    // Only a convolution that runs in bands on one thread, and would take larger ones.
    if (alone[i] < whole_bytes[i] && std::min(whole_bytes[i], kMostPoolBandBytes) > alone[i]) {
      limits[i] = std::min(whole_bytes[i], kMostPoolBandBytes);
      wanted += limits[i];
    }
  }
  const std::size_t spare = budget > alone_total ? budget - alone_total : 0;
  if (wanted <= spare) return limits;
  for (std::size_t i = 0; i < alone.size(); ++i) {
    const std::size_t share = static_cast<std::size_t>(
        static_cast<double>(limits[i]) * static_cast<double>(spare) / static_cast<double>(wanted));
    limits[i] = share > alone[i] ? share : 0;
  }
  return limits;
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
  const int top = static_cast<int>(p.pad.top);
  // Output rows [0, top_rows) start above the input; rows from bottom_begin on end below it.
  const int top_rows = std::min(out_h, (top + p.stride_h - 1) / p.stride_h);
  const int bottom_begin =
      std::max(top_rows, std::min(out_h, (in_h - reach + top) / p.stride_h + 1));
  std::vector<int> starts;
  if (top_rows > 0) starts.push_back(0);
  for (int begin = top_rows; begin < bottom_begin; begin += rows) starts.push_back(begin);
  if (bottom_begin < out_h) starts.push_back(bottom_begin);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const int begin = starts[i];
    const int end = i + 1 < starts.size() ? starts[i + 1] : out_h;
    const int first = begin * p.stride_h - top;
    const int last = (end - 1) * p.stride_h - top + reach;  // exclusive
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
