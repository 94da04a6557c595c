#include "components/xnnpack/silu_kernel.h"

#include <cmath>

#include "components/xnnpack/vector_exp.h"

namespace framelens {
namespace nhwc {

namespace {

#if defined(FRAMELENS_VECTOR_EXP_X86)
// x / (1 + e^-x) for eight lanes. e^t with t = -x clamped to [-87, 88] (beyond, 1 + e^t is 1 to
// float precision or x / (1 + e^t) is 0 to float precision), as vector_exp.h reduces it. k is
// rounded by adding 1.5 x 2^23 (plus the exponent bias), which leaves k + 127 in the low bits,
// shifted into 2^k's exponent.
__attribute__((target("avx2,fma"))) inline __m256 silu8(__m256 x) {
  const __m256 t =
      _mm256_min_ps(_mm256_max_ps(_mm256_sub_ps(_mm256_setzero_ps(), x), _mm256_set1_ps(-87.0f)),
                    _mm256_set1_ps(88.0f));
  const __m256 magic = _mm256_set1_ps(12583039.0f);  // 1.5 x 2^23 + 127
  const __m256 biased = _mm256_fmadd_ps(t, _mm256_set1_ps(1.44269504088896341f), magic);
  const __m256 k = _mm256_sub_ps(biased, magic);
  const __m256 scale = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_castps_si256(biased), 23));
  const __m256 p = expm1_reduced8(t, k);
  // 1 + e^t = 1 + scale (1 + p); its reciprocal by the estimate and one Newton step (a
  // division would take longer than all the rest): 12 bits become 23.
  const __m256 d = _mm256_add_ps(_mm256_fmadd_ps(scale, p, scale), _mm256_set1_ps(1.0f));
  const __m256 e = _mm256_rcp_ps(d);
  const __m256 inverse = _mm256_mul_ps(e, _mm256_fnmadd_ps(d, e, _mm256_set1_ps(2.0f)));
  return _mm256_mul_ps(x, inverse);
}

// The same for sixteen lanes: k rounded in place and 2^k applied by scalef. GCC 12's AVX-512
// headers fill the unmasked lanes from a deliberately undefined value, which its own
// -Wmaybe-uninitialized reports at every call.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) inline __m512 silu16(__m512 x) {
  const __m512 t = _mm512_min_ps(_mm512_sub_ps(_mm512_setzero_ps(), x), _mm512_set1_ps(88.0f));
  const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(t, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 p = _mm512_add_ps(expm1_reduced16(t, k), _mm512_set1_ps(1.0f));
  // e^t underflows to 0 well below t = -87, where 1 + e^t is 1.
  const __m512 d = _mm512_add_ps(_mm512_scalef_ps(p, k), _mm512_set1_ps(1.0f));
  const __m512 e = _mm512_rcp14_ps(d);  // 14 bits; one Newton step makes them 24
  const __m512 inverse = _mm512_mul_ps(e, _mm512_fnmadd_ps(d, e, _mm512_set1_ps(2.0f)));
  return _mm512_mul_ps(x, inverse);
}

__attribute__((target("avx2,fma"))) void silu_avx2(const float* in, float* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, silu8(_mm256_loadu_ps(in + i)));
  if (i < count) {
    // The tail through a buffer, so that it is computed as the body is.
    alignas(32) float buffer[8] = {};
    for (std::size_t j = i; j < count; ++j) buffer[j - i] = in[j];
    _mm256_store_ps(buffer, silu8(_mm256_load_ps(buffer)));
    for (std::size_t j = i; j < count; ++j) out[j] = buffer[j - i];
  }
}

__attribute__((target("avx512f"))) void silu_avx512(const float* in, float* out,
                                                    std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) _mm512_storeu_ps(out + i, silu16(_mm512_loadu_ps(in + i)));
  if (i < count) {
    const __mmask16 lanes = static_cast<__mmask16>((1u << (count - i)) - 1);
    _mm512_mask_storeu_ps(out + i, lanes, silu16(_mm512_maskz_loadu_ps(lanes, in + i)));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

void silu_portable(const float* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i] / (1.0f + std::exp(-in[i]));
}

const FloatArrayKernels& silu_kernels() {
#if defined(FRAMELENS_VECTOR_EXP_X86)
  static const FloatArrayKernels kernels{silu_portable, silu_avx2, silu_avx512};
#else
  static const FloatArrayKernels kernels{silu_portable};
#endif
  return kernels;
}

void silu(const float* in, float* out, std::size_t count) {
  static const FloatArrayKernel chosen = silu_kernels().best(cpu_simd_level());
  chosen(in, out, count);
}

}  // namespace nhwc
}  // namespace framelens
