/*
 * Copies or computes parts of channels-last float tensors, with `in` and `out` pointing at the
 * start of the whole tensors. The row functions find their place from `y` alone and write only
 * that output row, so different rows can run on different threads in any order. None of them
 * checks shapes or factors; the caller passes values that fit.
 */
#include "components/xnnpack/host_kernels.h"

#include <cmath>
#include <cstring>

namespace framelens {
namespace nhwc {

void upsample_nearest_row(const float* in, Shape s, int factor_h, int factor_w, int y, float* out) {
  const std::size_t c = static_cast<std::size_t>(s.c);
  // Integer division repeats each input row factor_h times: with a factor of 2, output rows 4 and
  // 5 both read input row 2.
  const float* src = in + static_cast<std::size_t>(y / factor_h) * s.w * c;
  float* dst = out + static_cast<std::size_t>(y) * s.w * factor_w * c;
  for (int x = 0; x < s.w; ++x) {
    for (int f = 0; f < factor_w; ++f) {
      std::memcpy(dst, src + static_cast<std::size_t>(x) * c, c * sizeof(float));
      dst += c;
    }
  }
}

void spatial_slice_row(const float* in, Shape s, const SpatialSliceParams& p, Shape out_shape,
                       int y, float* out) {
  const std::size_t c = static_cast<std::size_t>(s.c);
  const float* src =
      in + (static_cast<std::size_t>(p.start_y) + static_cast<std::size_t>(y) * p.step_y) * s.w * c;
  float* dst = out + static_cast<std::size_t>(y) * out_shape.w * c;
  for (int x = 0; x < out_shape.w; ++x) {
    std::memcpy(
        dst + static_cast<std::size_t>(x) * c,
        src + (static_cast<std::size_t>(p.start_x) + static_cast<std::size_t>(x) * p.step_x) * c,
        c * sizeof(float));
  }
}

void space_to_depth_row(const float* in, Shape s, int y, float* out) {
  const std::size_t c = static_cast<std::size_t>(s.c);
  const std::size_t in_row = static_cast<std::size_t>(s.w) * c;
  const float* top = in + static_cast<std::size_t>(2 * y) * in_row;
  float* dst = out + static_cast<std::size_t>(y) * (s.w / 2) * 4 * c;
  for (int x = 0; x < s.w / 2; ++x) {
    const float* block = top + static_cast<std::size_t>(2 * x) * c;
    std::memcpy(dst, block, 2 * c * sizeof(float));  // (0, 0) and (0, 1) lie side by side
    // The block's lower two pixels lie one input row further on; with 3 channels, each copy moves
    // 6 floats and an output pixel has 12.
    std::memcpy(dst + 2 * c, block + in_row, 2 * c * sizeof(float));
    dst += 4 * c;
  }
}

void add_clamped(const float* a, const float* b, float* out, std::size_t count, float low,
                 float high) {
  for (std::size_t i = 0; i < count; ++i) {
    const float sum = a[i] + b[i];
    // A NaN sum fails both comparisons and passes through unclamped.
    out[i] = sum < low ? low : (sum > high ? high : sum);
  }
}

void exp_range(const float* in, float* out, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) out[i] = std::exp(in[i]);
}

}  // namespace nhwc
}  // namespace framelens
