// The pointwise convolution against plain loops in double, over a table of shapes (pixel counts
// that leave a short last tile, channels of no vector width, several blocks of pixels and of
// output channels, each clamp and epilogue), on every instruction set the CPU runs, on 1 and 4
// threads and with the blocks in reverse; and the executor's choice of it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/pointwise_conv.h"
#include "components/xnnpack/thread_policy.h"
#include "support/random_values.h"
#include "support/threads_parallel.h"

namespace framelens {
namespace nhwc {
namespace {

using testing::random_values;
using testing::ThreadsParallel;

// Negative inputs scaled by a tenth, so that a block that skipped its epilogue or ran it twice
// shows.
void leaky(const float* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i] > 0 ? in[i] : 0.1f * in[i];
}

struct Case {
  Shape in;
  int out_c;
  Clamp clamp;
  ConvParams::Epilogue epilogue;
};

const Case kCases[] = {
    {{5, 7, 8}, 8, {}, nullptr},                  // 35 pixels: a short last tile
    {{9, 11, 13}, 19, Clamp::relu(), nullptr},    // channels of no vector width
    {{1, 1, 24}, 40, {}, &leaky},                 // one pixel
    {{13, 17, 64}, 255, {}, &leaky},              // a [yolo] head's 255 channels
    {{6, 5, 1024}, 130, {-1.0f, 2.0f}, nullptr},  // three blocks of output channels
    {{40, 40, 16}, 16, Clamp::relu(), &leaky},    // many blocks of pixels
    {{3, 3, 300}, 72, {}, nullptr},               // 300 input channels, 4 + 1 vectors out
};

ConvParams params(const Case& c, unsigned seed) {
  ConvParams p;
  p.out_channels = c.out_c;
  p.weights = random_values(static_cast<std::size_t>(c.out_c) * c.in.c, seed);
  p.bias = random_values(static_cast<std::size_t>(c.out_c), seed + 1);
  p.clamp = c.clamp;
  p.epilogue = c.epilogue;
  return p;
}

struct Expected {
  std::vector<float> value;
  std::vector<double> magnitude;  // |bias| + sum of |w x| of each output
};

Expected plain_conv(const ConvParams& p, Shape in, const std::vector<float>& x) {
  Expected e;
  const std::size_t pixels = static_cast<std::size_t>(in.h) * in.w;
  const std::size_t cout = static_cast<std::size_t>(p.out_channels);
  e.value.resize(pixels * cout);
  e.magnitude.resize(pixels * cout);
  for (std::size_t px = 0; px < pixels; ++px) {
    for (std::size_t o = 0; o < cout; ++o) {
      double sum = p.bias[o];
      double magnitude = std::fabs(sum);
      for (int c = 0; c < in.c; ++c) {
        const double term = static_cast<double>(p.weights[o * in.c + c]) * x[px * in.c + c];
        sum += term;
        magnitude += std::fabs(term);
      }
      float value = std::min(std::max(static_cast<float>(sum), p.clamp.min), p.clamp.max);
      if (p.epilogue != nullptr) p.epilogue(&value, &value, 1);
      e.value[px * cout + o] = value;
      e.magnitude[px * cout + o] = magnitude;
    }
  }
  return e;
}

// One rounding of at most 2^-24 of the running magnitude per added term.
double tolerance(const Shape& in, double magnitude) {
  return (in.c + 1) * std::ldexp(1.0, -24) * magnitude + 1e-7;
}

std::vector<SimdLevel> isas() {
  std::vector<SimdLevel> all;
  for (SimdLevel level : {SimdLevel::kPortable, SimdLevel::kAvx2Fma, SimdLevel::kAvx512}) {
    if (level <= cpu_simd_level()) all.push_back(level);
  }
  return all;
}

TEST(PointwiseConvTest, MatchesThePlainLoopsWithinTheSumsRounding) {
  unsigned seed = 5;
  for (const Case& c : kCases) {
    const ConvParams p = params(c, seed);
    const Shape out{c.in.h, c.in.w, c.out_c};
    const std::vector<float> x = random_values(c.in.elements(), seed + 2);
    const Expected want = plain_conv(p, c.in, x);
    for (SimdLevel isa : isas()) {
      const PointwiseConv conv(p, c.in, out, isa);
      for (const ThreadsParallel& parallel :
           {ThreadsParallel(1), ThreadsParallel(4), ThreadsParallel(1, true)}) {
        std::vector<float> y(out.elements(), std::nanf(""));
        conv.run(x.data(), y.data(), parallel);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < y.size(); ++i) {
          if (!(std::fabs(y[i] - want.value[i]) <= tolerance(c.in, want.magnitude[i]))) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << describe(c.in) << " -> " << describe(out) << ", isa "
                             << simd_level_name(isa) << ", blocks " << conv.layout().pixel_blocks
                             << " x " << conv.layout().column_blocks;
      }
    }
    seed += 5;
  }
}

TEST(PointwiseConvTest, TakesOnlyOneByOneStrideOneConvolutionsWithoutGroupsOrPadding) {
  ConvParams p;
  p.out_channels = 24;
  EXPECT_TRUE(pointwise_suits(p, {20, 20, 16}, {20, 20, 24}));
  ConvParams strided = p;
  strided.stride_h = strided.stride_w = 2;
  EXPECT_FALSE(pointwise_suits(strided, {20, 20, 16}, {10, 10, 24}));
  ConvParams grouped = p;
  grouped.groups = 2;
  EXPECT_FALSE(pointwise_suits(grouped, {20, 20, 16}, {20, 20, 24}));
  ConvParams padded = p;
  padded.pad = {1, 1, 1, 1};
  EXPECT_FALSE(pointwise_suits(padded, {20, 20, 16}, {22, 22, 24}));
  ConvParams three = p;
  three.kernel_h = three.kernel_w = 3;
  EXPECT_FALSE(pointwise_suits(three, {20, 20, 16}, {18, 18, 24}));
  EXPECT_FALSE(pointwise_suits(p, {20, 20, 4}, {20, 20, 24}));  // too few input channels
  allow_pointwise(false);
  EXPECT_FALSE(pointwise_suits(p, {20, 20, 16}, {20, 20, 24}));
  allow_pointwise(true);
  EXPECT_THROW(PointwiseConv(strided, {20, 20, 16}, {10, 10, 24}), std::invalid_argument);
}

// The executor runs a suitable convolution as a pointwise step, and the same network as
// XNNPACK's convolution when it is not allowed, with the same outputs within the tolerance.
TEST(PointwiseConvTest, TheExecutorRunsSuitableConvolutionsAsPointwiseProducts) {
  if (!engine_available()) GTEST_SKIP() << engine_unavailable_reason();
  const Case c = {{37, 41, 48}, 200, Clamp::relu(), &leaky};
  const ConvParams p = params(c, 11);
  const std::vector<float> x = random_values(c.in.elements(), 12);
  const Expected want = plain_conv(p, c.in, x);
  for (bool allowed : {true, false}) {
    allow_pointwise(allowed);
    Graph g;
    g.mark_output(g.conv(g.add_input(c.in), p, "conv"));
    Network net(g, "pointwise test", std::uint64_t{1} << 30);
    allow_pointwise(true);
    std::vector<std::string> kinds;
    net.set_step_observer(
        [&](const char* kind, const std::string&, double) { kinds.emplace_back(kind); });
    for (std::size_t threads : {1, 4}) {
      set_engine_thread_limit(threads);
      std::copy(x.begin(), x.end(), net.input());
      net.run();  // the first forward (untimed) on the calling thread, then on the threads
      net.run();
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < want.value.size(); ++i) {
        if (!(std::fabs(net.output(0)[i] - want.value[i]) <=
              tolerance(c.in, want.magnitude[i]) + 1e-5 * want.magnitude[i])) {
          ++wrong;
        }
      }
      EXPECT_EQ(wrong, 0u) << (allowed ? "pointwise" : "XNNPACK") << ", " << threads << " threads";
    }
    set_engine_thread_limit(0);
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front() == std::string("pointwise conv"), allowed) << kinds.front();
  }
}

}  // namespace
}  // namespace nhwc
}  // namespace framelens
