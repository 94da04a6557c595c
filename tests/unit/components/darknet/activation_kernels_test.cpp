// Mish and leaky against their definitions in double precision, on every implementation, and
// the vector ones against the portable loops on every tail length.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "components/darknet/activation_kernels.h"

namespace framelens {
namespace {

double mish_exact(double x) {
  return x * std::tanh(std::log1p(std::exp(x)));
}

// Values from -100 to 100, dense around 0 and around the switch to x at 8, in an odd count so
// that the vector loop's tail is exercised.
std::vector<float> sweep() {
  std::vector<float> values;
  for (int i = -20000; i <= 20000; ++i) values.push_back(static_cast<float>(i) * 0.0005f);
  for (int i = -1000; i <= 1000; ++i) values.push_back(static_cast<float>(i) * 0.1f);
  for (float x = 7.99f; x < 8.01f; x += 0.0001f) values.push_back(x);
  values.push_back(-88.5f);
  values.push_back(-1e30f);
  values.push_back(1e30f);
  values.push_back(0.0f);
  if (values.size() % 8 == 0) values.push_back(0.25f);
  return values;
}

using MishFunction = nhwc::FloatArrayKernel;
using nhwc::SimdLevel;

bool avx2_available() {
  return mish_kernels().runs_here(SimdLevel::kAvx2Fma);
}
bool avx512_available() {
  return mish_kernels().runs_here(SimdLevel::kAvx512);
}
// Null where the build has no such implementation; called only where available.
MishFunction mish_avx2() {
  return mish_kernels().at(SimdLevel::kAvx2Fma);
}
MishFunction mish_avx512() {
  return mish_kernels().at(SimdLevel::kAvx512);
}
MishFunction leaky_avx512() {
  return leaky_kernels().at(SimdLevel::kAvx512);
}

struct MishCase {
  const char* name;
  MishFunction function;
  bool available;
};

TEST(ActivationKernelsTest, MishAgreesWithItsDefinitionToFloatPrecision) {
  const std::vector<float> in = sweep();
  const MishCase cases[] = {{"portable", mish_portable, true},
                            {"avx2", mish_avx2(), avx2_available()},
                            {"avx512", mish_avx512(), avx512_available()},
                            {"dispatched", mish, true}};
  for (const MishCase& c : cases) {
    if (!c.available) {
      std::printf("mish %s: this CPU lacks the instructions, not checked\n", c.name);
      continue;
    }
    std::vector<float> out(in.size(), std::numeric_limits<float>::quiet_NaN());
    c.function(in.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      const double expected = mish_exact(in[i]);
      // A few float ulps of the result, or of the input where the result is tiny (the form
      // x * n / (n + 2) loses relative precision near the minimum's flank below -20).
      const double tolerance = 4e-7 * std::fabs(expected) + 1e-9 * std::fabs(in[i]) + 1e-30;
      ASSERT_NEAR(out[i], expected, tolerance) << c.name << " at x = " << in[i];
    }
  }
}

TEST(ActivationKernelsTest, MishImplementationsAgreeAndWorkInPlace) {
  if (!avx2_available()) GTEST_SKIP() << "this CPU has no AVX2 and FMA";
  const std::vector<float> values = sweep();
  std::vector<float> portable(values.size());
  mish_portable(values.data(), portable.data(), values.size());
  for (const MishCase& c : {MishCase{"avx2", mish_avx2(), true},
                            MishCase{"avx512", mish_avx512(), avx512_available()}}) {
    if (!c.available) continue;
    std::vector<float> in = values;
    c.function(in.data(), in.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Each within 4e-7 of the definition, so within 8e-7 of each other.
      ASSERT_NEAR(in[i], portable[i], 8e-7 * std::fabs(portable[i]) + 1e-30) << c.name << " " << i;
    }
  }
  EXPECT_STREQ(mish_implementation(), avx512_available() ? "avx512" : "avx2");
}

// Every count from 0 to 40 (no full vector, one, several, each tail length) on both
// implementations: the same floats as the portable loop, and nothing written past the end.
TEST(ActivationKernelsTest, VectorTailsAreComputedAsTheBodyAndStayInside) {
  if (!avx512_available()) GTEST_SKIP() << "this CPU has no AVX-512";
  const std::vector<float> values = sweep();
  const float guard = -12345.0f;
  for (std::size_t count = 0; count <= 40; ++count) {
    const std::size_t from = count * 7;  // a different stretch of the sweep each time
    for (const MishCase& c :
         {MishCase{"mish", mish_avx512(), true}, MishCase{"leaky", leaky_avx512(), true}}) {
      std::vector<float> out(count + 16, guard);
      std::vector<float> want(count);
      c.function(values.data() + from, out.data(), count);
      if (c.function == mish_avx512()) {
        mish_portable(values.data() + from, want.data(), count);
      } else {
        leaky_portable(values.data() + from, want.data(), count);
      }
      for (std::size_t i = 0; i < count; ++i) {
        ASSERT_NEAR(out[i], want[i], 8e-7 * std::fabs(want[i]) + 1e-30) << c.name << " " << count;
        if (c.function == leaky_avx512()) {
          ASSERT_EQ(out[i], want[i]) << count << " " << i;
        }
      }
      for (std::size_t i = count; i < out.size(); ++i) ASSERT_EQ(out[i], guard) << c.name << count;
    }
  }
}

TEST(ActivationKernelsTest, LeakyKeepsPositivesAndScalesNegativesByATenth) {
  const std::vector<float> in = {-5.0f, -0.5f, -0.0f, 0.0f, 0.25f, 3.0f, -1e-40f};
  const std::vector<float> expected = {-0.5f, -0.05f, -0.0f, 0.0f, 0.25f, 3.0f, -1e-40f * 0.1f};
  for (const MishCase& c :
       {MishCase{"portable", leaky_portable, true},
        MishCase{"avx512", leaky_avx512(), leaky_kernels().runs_here(SimdLevel::kAvx512)},
        MishCase{"dispatched", leaky, true}}) {
    if (!c.available) continue;
    std::vector<float> out(in.size());
    c.function(in.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      EXPECT_FLOAT_EQ(out[i], expected[i]) << c.name << " " << i;
      EXPECT_EQ(std::signbit(out[i]), std::signbit(expected[i])) << c.name << " " << i;
    }
  }
}

TEST(ActivationKernelsTest, LeakyImplementationsGiveTheSameFloatsInPlace) {
  if (!avx512_available()) GTEST_SKIP() << "this CPU has no AVX-512";
  std::vector<float> in = sweep();
  std::vector<float> portable(in.size());
  leaky_portable(in.data(), portable.data(), in.size());
  leaky_avx512()(in.data(), in.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(in[i], portable[i]) << i;
}

}  // namespace
}  // namespace framelens
