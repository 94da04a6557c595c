// What the tests of the engine's own convolution kernels share: the instruction sets this CPU
// runs, and an epilogue that shows a block left out or run twice.
#ifndef FRAMELENS_TESTS_SUPPORT_CONV_KERNEL_CHECKS_H
#define FRAMELENS_TESTS_SUPPORT_CONV_KERNEL_CHECKS_H

#include <cstddef>
#include <vector>

#include "components/xnnpack/simd_dispatch.h"

namespace framelens::testing {

// Every level the kernels are written for that this CPU runs, lowest first.
inline std::vector<nhwc::SimdLevel> runnable_simd_levels() {
  std::vector<nhwc::SimdLevel> all;
  for (nhwc::SimdLevel level :
       {nhwc::SimdLevel::kPortable, nhwc::SimdLevel::kAvx2Fma, nhwc::SimdLevel::kAvx512}) {
    if (level <= nhwc::cpu_simd_level()) all.push_back(level);
  }
  return all;
}

// Negative inputs scaled by a tenth: differs from the identity on one side, so that a block it
// skipped or ran over twice shows, and moves no error past a tolerance (slope at most 1).
inline void leaky_tenth(const float* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i] > 0 ? in[i] : 0.1f * in[i];
}

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_CONV_KERNEL_CHECKS_H
