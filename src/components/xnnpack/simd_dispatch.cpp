/*
 * Picks which implementation of a float-array loop to run: the CPU's level caps the search,
 * best_level steps down from it to a level that has a kernel, and at returns that level's pointer.
 */
#include "components/xnnpack/simd_dispatch.h"

#include "components/xnnpack/vector_exp.h"

namespace framelens {
namespace nhwc {

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::kAvx512:
      return "avx512";
    case SimdLevel::kAvx2Fma:
      return "avx2";
    case SimdLevel::kPortable:
      break;
  }
  return "portable";
}

SimdLevel cpu_simd_level() {
#if defined(FRAMELENS_VECTOR_EXP_X86)
  if (cpu_has_avx512f()) return SimdLevel::kAvx512;
  if (cpu_has_avx2_fma()) return SimdLevel::kAvx2Fma;
#endif
  return SimdLevel::kPortable;
}

FloatArrayKernel FloatArrayKernels::at(SimdLevel level) const {
  switch (level) {
    case SimdLevel::kAvx512:
      return avx512;
    case SimdLevel::kAvx2Fma:
      return avx2_fma;
    case SimdLevel::kPortable:
      break;
  }
  return portable;
}

// With cpu at kAvx512 but avx512 null, the result is kAvx2Fma if avx2_fma is given, else
// kPortable, whose pointer is not tested.
SimdLevel FloatArrayKernels::best_level(SimdLevel cpu) const {
  if (cpu >= SimdLevel::kAvx512 && avx512) return SimdLevel::kAvx512;
  if (cpu >= SimdLevel::kAvx2Fma && avx2_fma) return SimdLevel::kAvx2Fma;
  return SimdLevel::kPortable;
}

}  // namespace nhwc
}  // namespace framelens
