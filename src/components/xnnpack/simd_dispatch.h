// The run-time choice among the implementations of a loop over float arrays (the activations):
// AVX-512 when the CPU has it, else AVX2 with FMA, else the portable loop. A loop lists what it
// has; a build without the x86 paths, or a loop written for fewer instruction sets, leaves the
// others empty, and the choice falls to the best one present that the CPU runs.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_SIMD_DISPATCH_H
#define FRAMELENS_COMPONENTS_XNNPACK_SIMD_DISPATCH_H

#include <cstddef>

namespace framelens {
namespace nhwc {

// The instruction sets the vector loops are written for, lowest first.
enum class SimdLevel { kPortable, kAvx2Fma, kAvx512 };

// "portable", "avx2" or "avx512".
const char* simd_level_name(SimdLevel level);

// The highest level this CPU runs (read once); kPortable in a build without the x86 paths.
SimdLevel cpu_simd_level();

using FloatArrayKernel = void (*)(const float* in, float* out, std::size_t count);

// One loop's implementations; portable is always given, the others may be null.
struct FloatArrayKernels {
  FloatArrayKernel portable = nullptr;
  FloatArrayKernel avx2_fma = nullptr;
  FloatArrayKernel avx512 = nullptr;

  // The implementation written for exactly `level`, or null.
  FloatArrayKernel at(SimdLevel level) const;
  // The highest level at or below `cpu` that has an implementation.
  SimdLevel best_level(SimdLevel cpu) const;
  FloatArrayKernel best(SimdLevel cpu) const { return at(best_level(cpu)); }
  // Whether the implementation for `level` is present and this CPU runs it.
  bool runs_here(SimdLevel level) const { return at(level) && level <= cpu_simd_level(); }
};

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_SIMD_DISPATCH_H
