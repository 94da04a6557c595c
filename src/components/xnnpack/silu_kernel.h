// SiLU, x * sigmoid(x) = x / (1 + e^-x), in one pass over a float array: the activation of
// YOLOX-style networks after nearly every convolution, where XNNPACK's sigmoid and multiply
// operators would read and write the tensor twice and make the threads meet twice.
//
// Runs on AVX-512 or else AVX2 with FMA when the CPU has them, chosen at run time, and otherwise
// on a portable loop; all agree with x / (1 + expf(-x)) to a few units in the last place.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_SILU_KERNEL_H
#define FRAMELENS_COMPONENTS_XNNPACK_SILU_KERNEL_H

#include <cstddef>

#include "components/xnnpack/simd_dispatch.h"

namespace framelens {
namespace nhwc {

// out[i] = in[i] * sigmoid(in[i]) for i < count; in and out may be the same array.
void silu(const float* in, float* out, std::size_t count);

// The implementations behind silu, for tests and benchmarks: the portable loop, and in builds
// for x86 the AVX2 and AVX-512 ones (run one only where cpu_simd_level() reaches its level).
void silu_portable(const float* in, float* out, std::size_t count);
const FloatArrayKernels& silu_kernels();

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_SILU_KERNEL_H
