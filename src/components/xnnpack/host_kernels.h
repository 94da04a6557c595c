// The operations XNNPACK's operator API lacks, as plain loops over channels-last tensors. Each
// works on a band of output rows so that the executor can split it across threads.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_HOST_KERNELS_H
#define FRAMELENS_COMPONENTS_XNNPACK_HOST_KERNELS_H

#include <cstddef>

#include "components/xnnpack/nhwc_graph.h"

namespace framelens {
namespace nhwc {

// Output row `y` of a nearest upsampling of `in` (shape `s`) by the factors.
void upsample_nearest_row(const float* in, Shape s, int factor_h, int factor_w, int y, float* out);

// Output row `y` of a strided choice of rows and columns (`out_shape` is the op's output).
void spatial_slice_row(const float* in, Shape s, const SpatialSliceParams& p, Shape out_shape,
                       int y, float* out);

// Output row `y` of a space to depth of `in` (shape `s`, even sides): each output pixel the
// input's 2 x 2 block at (2y, 2x), its four pixels in row-major order along the channels.
void space_to_depth_row(const float* in, Shape s, int y, float* out);

// out[i] = min(max(a[i] + b[i], low), high) for i < count; out may be a or b.
void add_clamped(const float* a, const float* b, float* out, std::size_t count, float low,
                 float high);

// out[i] = exp(in[i]) for i in [begin, end).
void exp_range(const float* in, float* out, std::size_t begin, std::size_t end);

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_HOST_KERNELS_H
