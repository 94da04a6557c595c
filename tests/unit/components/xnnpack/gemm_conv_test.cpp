// The convolution as a matrix product against plain loops in double, over a table of shapes
// (1 x 1 and 3 x 3 kernels, strides, padding on some sides, dilation, pixel counts that leave a
// short last tile, channels of no vector width, several blocks of pixels, of output channels
// and of taps, each clamp and epilogue), on every instruction set the CPU runs, on 1 and 4
// threads and with the blocks in reverse; and the executor's choice of it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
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

struct Case {
  Shape in;
  int out_c;
  int kernel;
  int stride;
  int dilation;
  Padding pad;
  Clamp clamp;
  ConvParams::Epilogue epilogue;
};

const Case kCases[] = {
    {{5, 7, 8}, 8, 1, 1, 1, {}, {}, nullptr},                     // 35 pixels: a short tile
    {{9, 11, 13}, 19, 1, 1, 1, {}, Clamp::relu(), nullptr},       // channels of no vector width
    {{1, 1, 24}, 40, 1, 1, 1, {}, {}, &testing::leaky_tenth},     // one pixel
    {{13, 17, 64}, 255, 1, 1, 1, {}, {}, &testing::leaky_tenth},  // a [yolo] head's 255 channels
    {{6, 5, 1024}, 130, 1, 1, 1, {}, {-1.0f, 2.0f}, nullptr},     // three blocks of columns
    {{40, 40, 16}, 16, 1, 1, 1, {}, Clamp::relu(), &testing::leaky_tenth},  // many blocks of pixels
    {{3, 3, 300}, 72, 1, 1, 1, {}, {}, nullptr},                            // 4 + 1 vectors out
    {{7, 9, 12}, 20, 1, 2, 1, {}, {}, nullptr},                             // a strided 1 x 1
    {{16, 16, 32}, 64, 3, 2, 1, {1, 1, 1, 1}, {}, &testing::leaky_tenth},   // a downsampling 3 x 3
    {{15, 13, 24}, 40, 3, 2, 1, {0, 1, 0, 1}, Clamp::relu(), nullptr},     // darknet's odd-side pad
    {{11, 10, 9}, 17, 3, 1, 1, {1, 1, 1, 1}, {}, nullptr},                 // 3 x 3 of few channels
    {{9, 9, 20}, 24, 3, 1, 2, {2, 2, 2, 2}, {}, &testing::leaky_tenth},    // dilated
    {{10, 8, 16}, 8, 5, 1, 1, {2, 2, 2, 2}, {}, nullptr},                  // 5 x 5: 25 taps
    {{5, 6, 512}, 600, 3, 1, 1, {1, 1, 1, 1}, {}, &testing::leaky_tenth},  // groups of taps, 10 x
                                                                           // 64 columns
    {{4, 4, 2048}, 24, 3, 1, 1, {1, 1, 1, 1}, {}, nullptr},                // one tap per group
};

Shape output_of(const Case& c) {
  const int span = (c.kernel - 1) * c.dilation + 1;
  return {(c.in.h + c.pad.top + c.pad.bottom - span) / c.stride + 1,
          (c.in.w + c.pad.left + c.pad.right - span) / c.stride + 1, c.out_c};
}

ConvParams params(const Case& c, unsigned seed) {
  ConvParams p;
  p.kernel_h = p.kernel_w = c.kernel;
  p.stride_h = p.stride_w = c.stride;
  p.dilation_h = p.dilation_w = c.dilation;
  p.pad = c.pad;
  p.out_channels = c.out_c;
  p.weights = random_values(static_cast<std::size_t>(c.out_c) * c.kernel * c.kernel * c.in.c, seed);
  p.bias = random_values(static_cast<std::size_t>(c.out_c), seed + 1);
  p.clamp = c.clamp;
  p.epilogue = c.epilogue;
  return p;
}

// One rounding of at most 2^-24 of the running magnitude per added term.
double tolerance(int terms, double magnitude) {
  return (terms + 1) * std::ldexp(1.0, -24) * magnitude + 1e-7;
}

TEST(GemmConvTest, MatchesThePlainLoopsWithinTheSumsRounding) {
  unsigned seed = 5;
  for (const Case& c : kCases) {
    const ConvParams p = params(c, seed);
    const Shape out = output_of(c);
    const std::vector<float> x = random_values(c.in.elements(), seed + 2);
    const testing::PlainConv want = testing::plain_conv(p, c.in, out, x);
    for (SimdLevel isa : testing::runnable_simd_levels()) {
      const GemmConv conv(p, c.in, out, isa);
      for (const ThreadsParallel& parallel :
           {ThreadsParallel(1), ThreadsParallel(4), ThreadsParallel(1, true)}) {
        std::vector<float> y(out.elements(), std::nanf(""));
        conv.run(x.data(), y.data(), parallel);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < y.size(); ++i) {
          if (!(std::fabs(y[i] - want.value[i]) <= tolerance(want.terms, want.magnitude[i]))) {
            ++wrong;
          }
        }
        const GemmConv::Layout& l = conv.layout();
        EXPECT_EQ(wrong, 0u) << describe(c.in) << " -> " << describe(out) << ", kernel " << c.kernel
                             << " stride " << c.stride << ", isa " << simd_level_name(isa)
                             << ", blocks " << l.pixel_blocks << " x " << l.column_blocks << ", "
                             << l.taps_per_group << " taps a group";
      }
    }
    seed += 5;
  }
}

TEST(GemmConvTest, TakesConvolutionsWithoutGroupsOfEnoughChannels) {
  ConvParams p;
  p.out_channels = 24;
  EXPECT_TRUE(gemm_conv_suits(p, {20, 20, 16}, {20, 20, 24}));
  ConvParams strided = p;
  strided.kernel_h = strided.kernel_w = 3;
  strided.stride_h = strided.stride_w = 2;
  strided.pad = {1, 1, 1, 1};
  EXPECT_TRUE(gemm_conv_suits(strided, {20, 20, 32}, {10, 10, 24}));
  EXPECT_FALSE(gemm_conv_suits(strided, {20, 20, 32}, {11, 10, 24}));  // not its output
  ConvParams grouped = p;
  grouped.groups = 2;
  EXPECT_FALSE(gemm_conv_suits(grouped, {20, 20, 16}, {20, 20, 24}));
  EXPECT_FALSE(gemm_conv_suits(p, {20, 20, 4}, {20, 20, 24}));         // too few input channels
  EXPECT_FALSE(gemm_conv_suits(strided, {20, 20, 16}, {10, 10, 24}));  // too few for 9 taps
  ConvParams narrow = p;
  narrow.out_channels = 4;
  EXPECT_FALSE(gemm_conv_suits(narrow, {20, 20, 16}, {20, 20, 4}));  // too few out
  allow_gemm_conv(false);
  EXPECT_FALSE(gemm_conv_suits(p, {20, 20, 16}, {20, 20, 24}));
  allow_gemm_conv(true);
  EXPECT_THROW(GemmConv(grouped, {20, 20, 16}, {20, 20, 24}), std::invalid_argument);
}

// The executor runs a suitable convolution as a matrix product, and the same network as
// XNNPACK's convolution when it is not allowed, with the same outputs within the tolerance.
TEST(GemmConvTest, TheExecutorRunsSuitableConvolutionsAsMatrixProducts) {
  if (!engine_available()) GTEST_SKIP() << engine_unavailable_reason();
  const Case cases[] = {
      {{37, 41, 48}, 200, 1, 1, 1, {}, Clamp::relu(), &testing::leaky_tenth},
      {{38, 38, 32}, 64, 3, 2, 1, {1, 1, 1, 1}, {}, &testing::leaky_tenth},
  };
  for (const Case& c : cases) {
    const ConvParams p = params(c, 11);
    const Shape out = output_of(c);
    const std::vector<float> x = random_values(c.in.elements(), 12);
    const testing::PlainConv want = testing::plain_conv(p, c.in, out, x);
    for (bool allowed : {true, false}) {
      allow_gemm_conv(allowed);
      Graph g;
      g.mark_output(g.conv(g.add_input(c.in), p, "conv"));
      Network net(g, "gemm test", std::uint64_t{1} << 30);
      allow_gemm_conv(true);
      std::vector<std::string> kinds;
      net.set_step_observer(
          [&](const char* kind, const std::string&, double) { kinds.emplace_back(kind); });
      for (std::size_t threads : {1, 4}) {
        const std::size_t wrong = testing::network_outputs_off(
            net, x, threads, want,
            [&](double magnitude) { return tolerance(want.terms, magnitude) + 1e-5 * magnitude; });
        EXPECT_EQ(wrong, 0u) << describe(c.in) << (allowed ? " as a product" : " on XNNPACK")
                             << ", " << threads << " threads";
      }
      set_engine_thread_limit(0);
      ASSERT_FALSE(kinds.empty());
      EXPECT_EQ(kinds.front() == std::string("gemm conv"), allowed) << kinds.front();
    }
  }
}

}  // namespace
}  // namespace nhwc
}  // namespace framelens
