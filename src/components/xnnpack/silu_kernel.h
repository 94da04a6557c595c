// SiLU, x * sigmoid(x) = x / (1 + e^-x), in one pass over a float array: the activation of
// YOLOX-style networks after nearly every convolution, where XNNPACK's sigmoid and multiply
// operators would read and write the tensor twice and make the threads meet twice.
//
// Runs on AVX-512 or else AVX2 with FMA when the CPU has them, chosen at run time, and otherwise
// on a portable loop; all agree with x / (1 + expf(-x)) to a few units in the last place.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_SILU_KERNEL_H
#define FRAMELENS_COMPONENTS_XNNPACK_SILU_KERNEL_H

#include <cstddef>

namespace framelens {
namespace nhwc {

// out[i] = in[i] * sigmoid(in[i]) for i < count; in and out may be the same array.
void silu(const float* in, float* out, std::size_t count);

// The implementations behind silu, for tests and benchmarks. silu_avx2 and silu_avx512 may
// only be called when silu_avx2_available() and silu_avx512_available() are true.
void silu_portable(const float* in, float* out, std::size_t count);
void silu_avx2(const float* in, float* out, std::size_t count);
bool silu_avx2_available();
void silu_avx512(const float* in, float* out, std::size_t count);
bool silu_avx512_available();

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_SILU_KERNEL_H
