// The one-pass SiLU against x / (1 + e^-x) in double precision, on both implementations.
#include "components/xnnpack/silu_kernel.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace framelens {
namespace nhwc {
namespace {

double reference(float x) {
  return static_cast<double>(x) / (1.0 + std::exp(-static_cast<double>(x)));
}

TEST(SiluKernelTest, BothImplementationsMatchTheDefinition) {
  // The edges of the clamps, zero, and a spread of random values; 16 lanes and a tail of 3.
  std::vector<float> in = {-1000.0f, -100.0f, -88.5f, -88.0f,  -87.0f, -86.9f, -20.0f,
                           -1.0f,    -1e-6f,  0.0f,   1e-6f,   1.0f,   20.0f,  86.9f,
                           87.0f,    88.5f,   100.0f, 1000.0f, -3.5f};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> spread(-12.0f, 12.0f);
  for (int i = 0; i < 1000; ++i) in.push_back(spread(rng));
  struct Implementation {
    const char* name;
    void (*run)(const float*, float*, std::size_t);
  };
  std::vector<Implementation> implementations = {{"portable", silu_portable}, {"dispatched", silu}};
  for (SimdLevel level : {SimdLevel::kAvx2Fma, SimdLevel::kAvx512}) {
    if (silu_kernels().runs_here(level)) {
      implementations.push_back({simd_level_name(level), silu_kernels().at(level)});
    }
  }
  for (const Implementation& impl : implementations) {
    std::vector<float> out(in.size(), -7.0f);
    impl.run(in.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const double want = reference(in[i]);
      EXPECT_NEAR(out[i], want, 4e-7 * std::max(1.0, std::fabs(want)))
          << impl.name << " at x = " << in[i];
    }
    // In place, and a count that leaves a tail: the same values, nothing past the end.
    std::vector<float> same(in.begin(), in.begin() + 11);
    same.push_back(42.0f);
    impl.run(same.data(), same.data(), 11);
    for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(same[i], out[i]) << impl.name << " " << i;
    EXPECT_EQ(same[11], 42.0f) << impl.name;
  }
}

}  // namespace
}  // namespace nhwc
}  // namespace framelens
