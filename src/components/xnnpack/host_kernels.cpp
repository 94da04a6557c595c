#include "components/xnnpack/host_kernels.h"

#include <cmath>
#include <cstring>

namespace framelens {
namespace nhwc {

void upsample_nearest_row(const float* in, Shape s, int factor_h, int factor_w, int y, float* out) {
  const std::size_t c = static_cast<std::size_t>(s.c);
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

void exp_range(const float* in, float* out, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) out[i] = std::exp(in[i]);
}

}  // namespace nhwc
}  // namespace framelens
