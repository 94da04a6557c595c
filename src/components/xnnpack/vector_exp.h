// The exponential shared by the vectorized activations (SiLU, mish): e^r - 1 for the reduced
// argument, on eight and sixteen lanes, and the CPU checks that choose those paths at run time.
// t = k ln2 + r with k = round(t / ln2), so |r| <= ln2 / 2, where a degree-6 polynomial gives
// e^r within 2 ulp; each caller clamps t and applies 2^k its own way.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_VECTOR_EXP_H
#define FRAMELENS_COMPONENTS_XNNPACK_VECTOR_EXP_H

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define FRAMELENS_VECTOR_EXP_X86 1
#include <immintrin.h>
#endif

namespace framelens {
namespace nhwc {

#if defined(FRAMELENS_VECTOR_EXP_X86)
inline bool cpu_has_avx2_fma() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

inline bool cpu_has_avx512f() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

// e^r - 1 with r = t - k ln2, ln2 taken in two parts so that k ln2 is subtracted without
// rounding r away.
__attribute__((target("avx2,fma"))) inline __m256 expm1_reduced8(__m256 t, __m256 k) {
  __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693359375f), t);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  return _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r);
}

__attribute__((target("avx512f"))) inline __m512 expm1_reduced16(__m512 t, __m512 k) {
  __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693359375f), t);
  r = _mm512_fnmadd_ps(k, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  return _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r);
}
#endif

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_VECTOR_EXP_H
