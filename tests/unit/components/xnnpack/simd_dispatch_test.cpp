// The choice among a loop's implementations: the best one present that the CPU runs.
#include "components/xnnpack/simd_dispatch.h"

#include <gtest/gtest.h>

#include "components/xnnpack/vector_exp.h"

namespace framelens {
namespace nhwc {
namespace {

// Bodies that differ, so that the linker cannot fold them into one address.
void portable(const float*, float* out, std::size_t) {
  out[0] = 1.0f;
}
void avx2(const float*, float* out, std::size_t) {
  out[0] = 2.0f;
}
void avx512(const float*, float* out, std::size_t) {
  out[0] = 3.0f;
}

TEST(SimdDispatchTest, ChoosesTheHighestPresentLevelTheCpuRuns) {
  const FloatArrayKernels all{portable, avx2, avx512};
  const FloatArrayKernels no_avx2{portable, nullptr, avx512};  // as leaky
  const FloatArrayKernels no_avx512{portable, avx2, nullptr};
  // The two omitted entries stay absent, so even an AVX-512 CPU has to drop to the portable loop,
  // as the last row expects.
  const FloatArrayKernels only_portable{portable};
  // The level and the function are expected separately, because best_level() and best() are two
  // calls that must agree on the same choice.
  struct Case {
    const FloatArrayKernels* kernels;
    SimdLevel cpu;
    SimdLevel chosen;
    FloatArrayKernel run;
  };
  // With no_avx2 on an AVX2 CPU, the avx512 entry is present but above what the CPU runs and the
  // avx2 entry is null, so the choice falls to portable.
  const Case cases[] = {
      {&all, SimdLevel::kAvx512, SimdLevel::kAvx512, avx512},
      {&all, SimdLevel::kAvx2Fma, SimdLevel::kAvx2Fma, avx2},
      {&all, SimdLevel::kPortable, SimdLevel::kPortable, portable},
      {&no_avx2, SimdLevel::kAvx512, SimdLevel::kAvx512, avx512},
      {&no_avx2, SimdLevel::kAvx2Fma, SimdLevel::kPortable, portable},
      {&no_avx512, SimdLevel::kAvx512, SimdLevel::kAvx2Fma, avx2},
      {&no_avx512, SimdLevel::kPortable, SimdLevel::kPortable, portable},
      {&only_portable, SimdLevel::kAvx512, SimdLevel::kPortable, portable},
  };
  for (const Case& c : cases) {
    // The row number is the distance from the start of the array, which holds only while c is a
    // reference into cases and not a copy.
    const int row = static_cast<int>(&c - cases);
    EXPECT_EQ(c.kernels->best_level(c.cpu), c.chosen) << "case " << row;
    EXPECT_EQ(c.kernels->best(c.cpu), c.run) << "case " << row;
  }
}

TEST(SimdDispatchTest, NamesTheLevelsAndRunsOnlyWhatTheCpuHas) {
  EXPECT_STREQ(simd_level_name(SimdLevel::kPortable), "portable");
  EXPECT_STREQ(simd_level_name(SimdLevel::kAvx2Fma), "avx2");
  EXPECT_STREQ(simd_level_name(SimdLevel::kAvx512), "avx512");
  const FloatArrayKernels no_avx2{portable, nullptr, avx512};
  // Unlike best(), at() does not fall back to a lower level: it hands out the null entry, so
  // callers ask runs_here() before calling the result.
  EXPECT_EQ(no_avx2.at(SimdLevel::kAvx2Fma), nullptr);
  EXPECT_FALSE(no_avx2.runs_here(SimdLevel::kAvx2Fma)) << "absent implementations never run";
  EXPECT_TRUE(no_avx2.runs_here(SimdLevel::kPortable));
  // The avx512 entry is present, so the answer depends on the CPU alone.
  EXPECT_EQ(no_avx2.runs_here(SimdLevel::kAvx512), cpu_simd_level() == SimdLevel::kAvx512);
#if defined(FRAMELENS_VECTOR_EXP_X86)
  // The level read here agrees with what the compiler's own CPU checks say.
  const bool avx512f = __builtin_cpu_supports("avx512f");
  // AVX2 and FMA are separate CPU features; with only one of them the expected level is portable.
  const bool avx2_fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // AVX-512 is tested first because a CPU with it normally reports AVX2 and FMA too, and would
  // otherwise be expected at the lower level.
  const SimdLevel expected = avx512f    ? SimdLevel::kAvx512
                             : avx2_fma ? SimdLevel::kAvx2Fma
                                        : SimdLevel::kPortable;
  EXPECT_EQ(cpu_simd_level(), expected);
#else
  EXPECT_EQ(cpu_simd_level(), SimdLevel::kPortable) << "a build without the x86 paths";
#endif
}

}  // namespace
}  // namespace nhwc
}  // namespace framelens
