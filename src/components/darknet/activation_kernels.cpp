#include "components/darknet/activation_kernels.h"

#include <cmath>

#include "components/xnnpack/vector_exp.h"

#if defined(FRAMELENS_VECTOR_EXP_X86) && !defined(__clang__)
// GCC 12 takes the undefined pass-through operand inside its AVX-512 intrinsics for an
// uninitialised value once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace framelens {

namespace {

constexpr float kMishLinearFrom = 8.0f;  // from here on mish(x) is x to float precision

inline float mish_one(float x) {
  if (x >= kMishLinearFrom) return x;
  const float e = std::exp(x);
  const float n = (e + 2.0f) * e;
  return x * n / (n + 2.0f);
}

#if defined(FRAMELENS_VECTOR_EXP_X86)
// e^x for eight lanes: e^r as vector_exp.h gives it, 2^k put into the exponent bits. Inputs below
// -87 give 0, as expf's result there is below the smallest normal float and the mish of it is 0 to
// float precision.
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
  const __m256 low = _mm256_set1_ps(-87.0f);
  const __m256 too_low = _mm256_cmp_ps(x, low, _CMP_LT_OQ);
  x = _mm256_max_ps(x, low);
  x = _mm256_min_ps(x, _mm256_set1_ps(kMishLinearFrom));
  const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 p = _mm256_add_ps(nhwc::expm1_reduced8(x, k), _mm256_set1_ps(1.0f));
  const __m256i bits =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
  const __m256 result = _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
  return _mm256_andnot_ps(too_low, result);
}

__attribute__((target("avx2,fma"))) inline __m256 mish8(__m256 x) {
  const __m256 e = exp8(x);
  const __m256 n = _mm256_mul_ps(_mm256_add_ps(e, _mm256_set1_ps(2.0f)), e);
  const __m256 value = _mm256_div_ps(_mm256_mul_ps(x, n), _mm256_add_ps(n, _mm256_set1_ps(2.0f)));
  const __m256 linear = _mm256_cmp_ps(x, _mm256_set1_ps(kMishLinearFrom), _CMP_GE_OQ);
  return _mm256_blendv_ps(value, x, linear);
}

// The same steps as exp8 and mish8 on sixteen lanes.
__attribute__((target("avx512f"))) inline __m512 exp16(__m512 x) {
  const __m512 low = _mm512_set1_ps(-87.0f);
  const __mmask16 in_range = _mm512_cmp_ps_mask(x, low, _CMP_GE_OQ);
  x = _mm512_max_ps(x, low);
  x = _mm512_min_ps(x, _mm512_set1_ps(kMishLinearFrom));
  const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 p = _mm512_add_ps(nhwc::expm1_reduced16(x, k), _mm512_set1_ps(1.0f));
  const __m512i bits =
      _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(k), _mm512_set1_epi32(127)), 23);
  return _mm512_maskz_mul_ps(in_range, p, _mm512_castsi512_ps(bits));
}

__attribute__((target("avx512f"))) inline __m512 mish16(__m512 x) {
  const __m512 e = exp16(x);
  const __m512 n = _mm512_mul_ps(_mm512_add_ps(e, _mm512_set1_ps(2.0f)), e);
  const __m512 value = _mm512_div_ps(_mm512_mul_ps(x, n), _mm512_add_ps(n, _mm512_set1_ps(2.0f)));
  const __mmask16 linear = _mm512_cmp_ps_mask(x, _mm512_set1_ps(kMishLinearFrom), _CMP_GE_OQ);
  return _mm512_mask_blend_ps(linear, value, x);
}

// The lanes of a tail of `count` (< 16) elements.
__attribute__((target("avx512f"))) inline __mmask16 tail_mask(std::size_t count) {
  return static_cast<__mmask16>((1u << count) - 1u);
}

__attribute__((target("avx2,fma"))) void mish_avx2(const float* in, float* out, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) _mm256_storeu_ps(out + i, mish8(_mm256_loadu_ps(in + i)));
  if (i < count) {
    // The tail through a buffer, so that it is computed as the body is.
    alignas(32) float buffer[8] = {};
    for (std::size_t j = i; j < count; ++j) buffer[j - i] = in[j];
    _mm256_store_ps(buffer, mish8(_mm256_load_ps(buffer)));
    for (std::size_t j = i; j < count; ++j) out[j] = buffer[j - i];
  }
}

// Tails through masked loads and stores, so that they are computed as the body is and nothing
// past the arrays is touched.
__attribute__((target("avx512f"))) void mish_avx512(const float* in, float* out,
                                                    std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) _mm512_storeu_ps(out + i, mish16(_mm512_loadu_ps(in + i)));
  if (i < count) {
    const __mmask16 lanes = tail_mask(count - i);
    _mm512_mask_storeu_ps(out + i, lanes, mish16(_mm512_maskz_loadu_ps(lanes, in + i)));
  }
}

// max(x, x / 10) as the portable loop computes it: MAXPS gives its second operand unless the
// first is greater, as x > scaled ? x : scaled does.
__attribute__((target("avx512f"))) void leaky_avx512(const float* in, float* out,
                                                     std::size_t count) {
  const __m512 tenth = _mm512_set1_ps(0.1f);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m512 x = _mm512_loadu_ps(in + i);
    _mm512_storeu_ps(out + i, _mm512_max_ps(x, _mm512_mul_ps(x, tenth)));
  }
  if (i < count) {
    const __mmask16 lanes = tail_mask(count - i);
    const __m512 x = _mm512_maskz_loadu_ps(lanes, in + i);
    _mm512_mask_storeu_ps(out + i, lanes, _mm512_max_ps(x, _mm512_mul_ps(x, tenth)));
  }
}
#endif

}  // namespace

void mish_portable(const float* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = mish_one(in[i]);
}

void leaky_portable(const float* in, float* out, std::size_t count) {
  // max(x, x / 10) is x above 0 and x / 10 below: the same values without a branch per
  // element, so that the loop is vectorised.
  for (std::size_t i = 0; i < count; ++i) {
    const float x = in[i];
    const float scaled = x * 0.1f;
    out[i] = x > scaled ? x : scaled;
  }
}

const nhwc::FloatArrayKernels& mish_kernels() {
#if defined(FRAMELENS_VECTOR_EXP_X86)
  static const nhwc::FloatArrayKernels kernels{mish_portable, mish_avx2, mish_avx512};
#else
  static const nhwc::FloatArrayKernels kernels{mish_portable};
#endif
  return kernels;
}

const nhwc::FloatArrayKernels& leaky_kernels() {
#if defined(FRAMELENS_VECTOR_EXP_X86)
  static const nhwc::FloatArrayKernels kernels{leaky_portable, nullptr, leaky_avx512};
#else
  static const nhwc::FloatArrayKernels kernels{leaky_portable};
#endif
  return kernels;
}

void mish(const float* in, float* out, std::size_t count) {
  static const nhwc::FloatArrayKernel chosen = mish_kernels().best(nhwc::cpu_simd_level());
  chosen(in, out, count);
}

const char* mish_implementation() {
  return nhwc::simd_level_name(mish_kernels().best_level(nhwc::cpu_simd_level()));
}

void leaky(const float* in, float* out, std::size_t count) {
  static const nhwc::FloatArrayKernel chosen = leaky_kernels().best(nhwc::cpu_simd_level());
  chosen(in, out, count);
}

}  // namespace framelens
