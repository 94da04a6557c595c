// Winograd F(2x2, 3x3) against plain loops in double, over a table of shapes (odd and even
// sides, channels that are no multiple of the vector width, with and without padding, each
// epilogue), on every instruction set the CPU runs and on 1 and 4 threads; and the executor's
// choice of it.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "components/xnnpack/gemm_conv.h"
#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/thread_policy.h"
#include "components/xnnpack/winograd_conv.h"
#include "support/conv_kernel_checks.h"
#include "support/random_values.h"
#include "support/threads_parallel.h"

namespace framelens {
namespace nhwc {
namespace {

using testing::random_values;

using testing::ThreadsParallel;

// The rounding bound of one output: the product over the input channels adds in.c terms and
// the transforms eight more (four in B^T d B's rows and columns each way, nine in A^T m A
// from values at most 9 / 4 x 4 = 9 times the direct products' magnitudes), each step
// rounding by at most 2^-24 of its magnitude.
double tolerance(const Shape& in, double magnitude) {
  return (in.c + 8) * 9.0 * std::ldexp(1.0, -24) * magnitude + 1e-7;
}

struct Case {
  Shape in;
  int out_c;
  Padding pad;
  Clamp clamp;
  ConvParams::Epilogue epilogue;
};

ConvParams params(const Case& c, unsigned seed) {
  ConvParams p;
  p.kernel_h = p.kernel_w = 3;
  p.pad = c.pad;
  p.out_channels = c.out_c;
  p.weights = random_values(static_cast<std::size_t>(c.out_c) * 9 * c.in.c, seed);
  p.bias = random_values(static_cast<std::size_t>(c.out_c), seed + 1);
  p.clamp = c.clamp;
  p.epilogue = c.epilogue;
  return p;
}

Shape output_of(const Case& c) {
  return {c.in.h + c.pad.top + c.pad.bottom - 2, c.in.w + c.pad.left + c.pad.right - 2, c.out_c};
}

const Case kCases[] = {
    {{9, 7, 8}, 8, {1, 1, 1, 1}, {}, nullptr},                  // odd sides, padded
    {{10, 12, 13}, 19, {1, 1, 1, 1}, Clamp::relu(), nullptr},   // channels of no vector width
    {{11, 11, 16}, 16, {0, 0, 0, 0}, {}, nullptr},              // no padding, odd output
    {{8, 9, 24}, 40, {1, 0, 0, 1}, {}, &testing::leaky_tenth},  // padding on two sides only
    {{5, 300, 8}, 8, {1, 1, 1, 1}, {}, &testing::leaky_tenth},  // several blocks along a row
    {{6, 130, 40}, 72, {1, 1, 1, 1}, {-1.0f, 2.0f}, nullptr},   // output vectors 4 + 1, clamped
    {{3, 3, 8}, 8, {1, 1, 1, 1}, {}, nullptr},                  // a map smaller than two tiles
    {{4, 5, 9},
     130,
     {1, 1, 1, 1},
     Clamp::relu(),
     &testing::leaky_tenth},                                     // output channels 64 + 64 + 2
    {{7, 7, 20}, 200, {1, 1, 1, 1}, {}, &testing::leaky_tenth},  // output channels 64 + 64 + 64 + 8
};

TEST(WinogradConvTest, MatchesThePlainLoopsWithinTheTransformsRounding) {
  unsigned seed = 3;
  for (const Case& c : kCases) {
    const ConvParams p = params(c, seed);
    const Shape out = output_of(c);
    const std::vector<float> x = random_values(c.in.elements(), seed + 2);
    const testing::PlainConv want = testing::plain_conv(p, c.in, out, x);
    for (SimdLevel isa : testing::runnable_simd_levels()) {
      const WinogradConv conv(p, c.in, out, isa);
      // A scratch of one slot on four threads: the blocks past it run in spare buffers.
      for (const auto& [threads, slots] : {std::pair{1, 1}, std::pair{4, 4}, std::pair{4, 1}}) {
        std::vector<float> y(out.elements(), std::nanf(""));
        WinogradScratch scratch(static_cast<std::size_t>(slots));
        conv.run(x.data(), y.data(), ThreadsParallel(threads), scratch);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < y.size(); ++i) {
          if (!(std::fabs(y[i] - want.value[i]) <= tolerance(c.in, want.magnitude[i]))) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << describe(c.in) << " -> " << describe(out) << ", isa "
                             << simd_level_name(isa) << ", " << threads << " threads, " << slots
                             << " scratch slots";
      }
    }
    seed += 5;
  }
}

TEST(WinogradConvTest, TakesOnlyThreeByThreeStrideOneConvolutionsOfSmallWeights) {
  ConvParams p;
  p.kernel_h = p.kernel_w = 3;
  p.out_channels = 24;
  EXPECT_TRUE(winograd_suits(p, {160, 160, 24}, {158, 158, 24}));
  ConvParams strided = p;
  strided.stride_h = strided.stride_w = 2;
  EXPECT_FALSE(winograd_suits(strided, {160, 160, 24}, {79, 79, 24}));
  ConvParams grouped = p;
  grouped.groups = 24;
  EXPECT_FALSE(winograd_suits(grouped, {160, 160, 24}, {158, 158, 24}));
  ConvParams one = p;
  one.kernel_h = one.kernel_w = 1;
  EXPECT_FALSE(winograd_suits(one, {160, 160, 24}, {160, 160, 24}));
  EXPECT_FALSE(winograd_suits(p, {160, 160, 3}, {158, 158, 24}));  // too few input channels
  ConvParams wide = p;
  wide.out_channels = 512;
  EXPECT_TRUE(winograd_suits(wide, {40, 40, 256}, {38, 38, 512}));   // 8 MiB of weights
  EXPECT_FALSE(winograd_suits(wide, {21, 21, 512}, {19, 19, 512}));  // 16 MiB
  allow_winograd(false);
  EXPECT_FALSE(winograd_suits(p, {160, 160, 24}, {158, 158, 24}));
  allow_winograd(true);
}

// The executor runs a suitable convolution as a Winograd step, and the same network as
// XNNPACK's convolution when it is not allowed, with the same outputs within the tolerance.
TEST(WinogradConvTest, TheExecutorRunsSuitableConvolutionsByWinograd) {
  if (!engine_available()) GTEST_SKIP() << engine_unavailable_reason();
  const Case c = {{37, 41, 20}, 24, {1, 1, 1, 1}, Clamp::relu(), &testing::leaky_tenth};
  const ConvParams p = params(c, 11);
  const Shape out = output_of(c);
  const std::vector<float> x = random_values(c.in.elements(), 12);
  const testing::PlainConv want = testing::plain_conv(p, c.in, out, x);
  for (bool allowed : {true, false}) {
    allow_winograd(allowed);
    allow_gemm_conv(allowed);  // the other way is XNNPACK's own
    Graph g;
    g.mark_output(g.conv(g.add_input(c.in), p, "conv"));
    Network net(g, "winograd test", std::uint64_t{1} << 30);
    allow_winograd(true);
    allow_gemm_conv(true);
    std::vector<std::string> kinds;
    net.set_step_observer(
        [&](const char* kind, const std::string&, double) { kinds.emplace_back(kind); });
    for (std::size_t threads : {1, 4}) {
      const std::size_t wrong = testing::network_outputs_off(
          net, x, threads, want,
          [&](double magnitude) { return tolerance(c.in, magnitude) + 1e-5 * magnitude; });
      EXPECT_EQ(wrong, 0u) << (allowed ? "Winograd" : "XNNPACK") << ", " << threads << " threads";
    }
    set_engine_thread_limit(0);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front() == std::string("winograd conv"), allowed) << kinds.front();
  }
}

}  // namespace
}  // namespace nhwc
}  // namespace framelens
