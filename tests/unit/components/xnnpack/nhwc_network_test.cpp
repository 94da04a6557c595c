// The executor against a plain reference of each operation, over a table of shapes (odd and
// even sides, strides, groups, padding, broadcasts), and the buffer plan's sharing.
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "components/xnnpack/buffer_plan.h"
#include "components/xnnpack/conv_bands.h"
#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/thread_policy.h"
#include "support/random_values.h"

namespace framelens {
namespace nhwc {
namespace {

using testing::random_values;

// Plain loops for each operation, in the graph's layout.
std::vector<float> reference_op(const Graph& g, const Op& op,
                                const std::vector<std::vector<float>>& values) {
  const Shape in = g.tensor(op.inputs[0]).shape;
  const Shape out = g.tensor(op.output).shape;
  const std::vector<float>& x = values[static_cast<std::size_t>(op.inputs[0])];
  std::vector<float> y(out.elements(), 0.0f);
  const auto at = [](const std::vector<float>& v, Shape s, int h, int w, int c) {
    return v[(static_cast<std::size_t>(h) * s.w + w) * s.c + c];
  };
  switch (op.kind) {
    case OpKind::kConv: {
      const ConvParams& p = op.conv;
      const int gin = in.c / p.groups, gout = p.out_channels / p.groups;
      for (int oy = 0; oy < out.h; ++oy)
        for (int ox = 0; ox < out.w; ++ox)
          for (int oc = 0; oc < out.c; ++oc) {
            const int group = oc / gout;
            double sum = p.bias[static_cast<std::size_t>(oc)];
            for (int ky = 0; ky < p.kernel_h; ++ky)
              for (int kx = 0; kx < p.kernel_w; ++kx) {
                const int iy = oy * p.stride_h - p.pad.top + ky * p.dilation_h;
                const int ix = ox * p.stride_w - p.pad.left + kx * p.dilation_w;
                if (iy < 0 || ix < 0 || iy >= in.h || ix >= in.w) continue;
                for (int ic = 0; ic < gin; ++ic) {
                  const float w =
                      p.weights[((static_cast<std::size_t>(oc) * p.kernel_h + ky) * p.kernel_w +
                                 kx) *
                                    gin +
                                ic];
                  sum += w * at(x, in, iy, ix, group * gin + ic);
                }
              }
            float value = std::min(std::max(static_cast<float>(sum), p.clamp.min), p.clamp.max);
            if (p.epilogue != nullptr) p.epilogue(&value, &value, 1);
            y[(static_cast<std::size_t>(oy) * out.w + ox) * out.c + oc] = value;
          }
      return y;
    }
    case OpKind::kAdd:
    case OpKind::kMultiply: {
      const Shape b = g.tensor(op.inputs[1]).shape;
      const std::vector<float>& xb = values[static_cast<std::size_t>(op.inputs[1])];
      for (int h = 0; h < out.h; ++h)
        for (int w = 0; w < out.w; ++w)
          for (int c = 0; c < out.c; ++c) {
            const float vb = at(xb, b, b.h == 1 ? 0 : h, b.w == 1 ? 0 : w, b.c == 1 ? 0 : c);
            const float va = at(x, in, h, w, c);
            const float r = op.kind == OpKind::kAdd ? va + vb : va * vb;
            y[(static_cast<std::size_t>(h) * out.w + w) * out.c + c] =
                std::min(std::max(r, op.clamp.min), op.clamp.max);
          }
      return y;
    }
    case OpKind::kSigmoid:
    case OpKind::kSilu:
    case OpKind::kExp:
      for (std::size_t i = 0; i < y.size(); ++i) {
        const float s = 1.0f / (1.0f + std::exp(-x[i]));
        y[i] = op.kind == OpKind::kSigmoid ? s
               : op.kind == OpKind::kSilu  ? x[i] * s
                                           : std::exp(x[i]);
      }
      return y;
    case OpKind::kMaxPool:
    case OpKind::kAveragePool: {
      const PoolParams& p = op.pool;
      for (int oy = 0; oy < out.h; ++oy)
        for (int ox = 0; ox < out.w; ++ox)
          for (int c = 0; c < out.c; ++c) {
            float best = -INFINITY;
            double sum = 0;
            int count = 0;
            for (int ky = 0; ky < p.kernel_h; ++ky)
              for (int kx = 0; kx < p.kernel_w; ++kx) {
                const int iy = oy * p.stride_h - p.pad.top + ky;
                const int ix = ox * p.stride_w - p.pad.left + kx;
                if (iy < 0 || ix < 0 || iy >= in.h || ix >= in.w) continue;
                best = std::max(best, at(x, in, iy, ix, c));
                sum += at(x, in, iy, ix, c);
                ++count;
              }
            y[(static_cast<std::size_t>(oy) * out.w + ox) * out.c + c] =
                op.kind == OpKind::kMaxPool ? best : static_cast<float>(sum / count);
          }
      return y;
    }
    case OpKind::kConcat: {
      int base = 0;
      for (TensorId id : op.inputs) {
        const Shape s = g.tensor(id).shape;
        for (int h = 0; h < out.h; ++h)
          for (int w = 0; w < out.w; ++w)
            for (int c = 0; c < s.c; ++c)
              y[(static_cast<std::size_t>(h) * out.w + w) * out.c + base + c] =
                  at(values[static_cast<std::size_t>(id)], s, h, w, c);
        base += s.c;
      }
      return y;
    }
    case OpKind::kChannelSlice:
      for (int h = 0; h < out.h; ++h)
        for (int w = 0; w < out.w; ++w)
          for (int c = 0; c < out.c; ++c)
            y[(static_cast<std::size_t>(h) * out.w + w) * out.c + c] =
                at(x, in, h, w, op.channel_begin + c);
      return y;
    case OpKind::kUpsampleNearest:
      for (int h = 0; h < out.h; ++h)
        for (int w = 0; w < out.w; ++w)
          for (int c = 0; c < out.c; ++c)
            y[(static_cast<std::size_t>(h) * out.w + w) * out.c + c] =
                at(x, in, h / op.factor_h, w / op.factor_w, c);
      return y;
    case OpKind::kSpatialSlice:
      for (int h = 0; h < out.h; ++h)
        for (int w = 0; w < out.w; ++w)
          for (int c = 0; c < out.c; ++c)
            y[(static_cast<std::size_t>(h) * out.w + w) * out.c + c] =
                at(x, in, op.spatial.start_y + h * op.spatial.step_y,
                   op.spatial.start_x + w * op.spatial.step_x, c);
      return y;
    case OpKind::kConcatRows: {
      y.clear();
      for (TensorId id : op.inputs) {
        const std::vector<float>& v = values[static_cast<std::size_t>(id)];
        y.insert(y.end(), v.begin(), v.end());
      }
      return y;
    }
    case OpKind::kSpaceToDepth:
      for (int h = 0; h < out.h; ++h)
        for (int w = 0; w < out.w; ++w)
          for (int b = 0; b < 4; ++b)
            for (int c = 0; c < in.c; ++c)
              y[(static_cast<std::size_t>(h) * out.w + w) * out.c + b * in.c + c] =
                  at(x, in, 2 * h + b / 2, 2 * w + b % 2, c);
      return y;
    case OpKind::kHost:
      break;
  }
  throw std::logic_error("no reference for this operation");
}

// Runs the graph on the engine and on the reference; returns the largest difference over the
// outputs, relative to the value where it passes 1. `indirection_budget` small makes the
// convolutions run in bands.
float largest_difference(const Graph& g, unsigned seed,
                         std::size_t indirection_budget = kMostNetworkIndirectionBytes) {
  std::vector<std::vector<float>> values(g.tensor_count());
  for (std::size_t id = 0; id < g.tensor_count(); ++id) {
    values[id] = g.tensor(static_cast<TensorId>(id)).constant;
  }
  values[static_cast<std::size_t>(g.input())] =
      random_values(g.tensor(g.input()).shape.elements(), seed);
  for (const Op& op : g.ops())
    values[static_cast<std::size_t>(op.output)] = reference_op(g, op, values);

  Network net(g, "test network", std::uint64_t{1} << 30, indirection_budget);
  const std::vector<float>& in = values[static_cast<std::size_t>(g.input())];
  std::copy(in.begin(), in.end(), net.input());
  // The first forward runs on the calling thread alone (thread_policy.h); the second on the
  // policy's threads, whose split of the work is what is checked.
  net.run();
  net.run();
  float worst = 0.0f;
  for (std::size_t o = 0; o < net.output_count(); ++o) {
    const std::vector<float>& want = values[static_cast<std::size_t>(g.outputs()[o])];
    EXPECT_EQ(net.output_shape(o), g.tensor(g.outputs()[o]).shape);
    for (std::size_t i = 0; i < want.size(); ++i) {
      worst = std::max(worst,
                       std::fabs(net.output(o)[i] - want[i]) / std::max(1.0f, std::fabs(want[i])));
    }
  }
  return worst;
}

ConvParams conv_params(int in_c, int out_c, int k, int stride, int pad, int groups, unsigned seed,
                       Clamp clamp = {}) {
  ConvParams p;
  p.kernel_h = p.kernel_w = k;
  p.stride_h = p.stride_w = stride;
  p.pad = {pad, pad, pad, pad};
  p.groups = groups;
  p.out_channels = out_c;
  p.weights = random_values(static_cast<std::size_t>(out_c) * k * k * (in_c / groups), seed);
  p.bias = random_values(static_cast<std::size_t>(out_c), seed + 1);
  p.clamp = clamp;
  return p;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine_available()) GTEST_SKIP() << engine_unavailable_reason();
  }
};

TEST_F(EngineTest, ConvolutionsMatchThePlainLoops) {
  struct Case {
    Shape in;
    int out_c, k, stride, pad, groups;
    bool relu;
    std::size_t budget = kMostNetworkIndirectionBytes;
  };
  const Case cases[] = {
      {{9, 7, 3}, 8, 3, 1, 1, 1, false},    // odd sides, padded
      {{8, 8, 4}, 6, 3, 2, 1, 1, true},     // stride 2, Relu as the clamp
      {{11, 10, 5}, 7, 3, 2, 0, 1, false},  // stride 2 without padding, odd side
      {{6, 6, 8}, 8, 3, 1, 1, 8, false},    // depthwise
      {{7, 9, 16}, 16, 3, 2, 1, 16, true},  // depthwise, stride 2, odd sides
      {{5, 5, 8}, 12, 1, 1, 0, 4, false},   // grouped 1x1
      {{4, 6, 12}, 10, 1, 1, 0, 1, false},  // plain 1x1
      // In bands of rows (conv_bands.h), under a small budget of indirection bytes:
      {{181, 95, 3}, 8, 3, 1, 1, 1, true, 128 << 10},    // three middle bands, the last short
      {{400, 200, 3}, 6, 3, 2, 1, 1, false, 128 << 10},  // stride 2, no bottom padding reached
      {{361, 181, 8}, 8, 3, 2, 1, 8, false, 128 << 10},  // depthwise, stride 2, odd sides
      {{130, 61, 2}, 4, 5, 1, 2, 1, false, 128 << 10},   // 5x5, two rows of padding each side
      {{12, 11, 4}, 4, 3, 1, 1, 1, false, 1 << 10},      // a band of one row between the edges
      {{13, 40, 4}, 4, 3, 2, 1, 1, false, 2 << 10},      // odd side, stride 2, bands of a row
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    Graph g;
    const TensorId x = g.add_input(c.in);
    g.mark_output(g.conv(x, conv_params(c.in.c, c.out_c, c.k, c.stride, c.pad, c.groups, seed,
                                        c.relu ? Clamp::relu() : Clamp{})));
    EXPECT_LT(largest_difference(g, seed, c.budget), 1e-4f)
        << describe(c.in) << " k" << c.k << " s" << c.stride << " g" << c.groups;
    seed += 7;
  }
}

// An epilogue whose every output depends on its own input only, and that differs from the
// identity on both signs, so that a band it skipped or ran over twice shows.
void square_plus_half(const float* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i] * in[i] + 0.5f;
}

TEST_F(EngineTest, ConvolutionEpiloguesRunOnceOverEveryOutput) {
  struct Case {
    Shape in;
    int out_c, k, stride, pad, groups;
  };
  const Case cases[] = {
      {{9, 7, 3}, 8, 3, 1, 1, 1},      // one operator, padded
      {{4, 6, 12}, 10, 1, 1, 0, 1},    // plain 1x1
      {{181, 95, 3}, 8, 3, 1, 1, 1},   // bands of rows, the last short
      {{361, 181, 8}, 8, 3, 2, 1, 8},  // depthwise bands, stride 2, odd sides
      // Bands whose outputs pass the bytes after which the epilogue runs, several times.
      {{512, 160, 4}, 64, 3, 1, 1, 1},
      // Maps past those bytes from operators that would not run in bands otherwise.
      {{256, 160, 8}, 64, 1, 1, 0, 1},  // 1x1, a plain matrix product
      {{40, 40, 4}, 400, 3, 1, 1, 1},   // 3x3 with a small indirection buffer: one band
      {{41, 40, 4}, 400, 3, 1, 0, 1},   // the same without padding: in bands
      {{3, 16, 4}, 40000, 1, 1, 0, 1},  // each row past the bytes: bands of one row
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    for (std::size_t threads : {1, 4}) {
      set_engine_thread_limit(threads);
      Graph g;
      const TensorId x = g.add_input(c.in);
      ConvParams p = conv_params(c.in.c, c.out_c, c.k, c.stride, c.pad, c.groups, seed);
      p.epilogue = &square_plus_half;
      g.mark_output(g.conv(x, std::move(p)));
      EXPECT_LT(largest_difference(g, seed), 1e-4f)
          << describe(c.in) << " k" << c.k << " s" << c.stride << " g" << c.groups << ", "
          << threads << " threads";
    }
    seed += 3;
  }
  set_engine_thread_limit(0);
}

TEST_F(EngineTest, ElementwiseConcatSliceAndPoolsMatchThePlainLoops) {
  const Shape s{7, 6, 8};
  struct Case {
    const char* what;
    std::function<TensorId(Graph&, TensorId)> build;
  };
  const Case cases[] = {
      {"add of two tensors with Relu",
       [&](Graph& g, TensorId x) {
         const TensorId a = g.conv(x, conv_params(8, 8, 1, 1, 0, 1, 3));
         return g.binary(OpKind::kAdd, a, x, Clamp::relu());
       }},
      {"multiply by a per-channel constant",
       [&](Graph& g, TensorId x) {
         return g.binary(OpKind::kMultiply, x, g.add_constant({1, 1, 8}, random_values(8, 4)));
       }},
      {"add a scalar",
       [&](Graph& g, TensorId x) {
         return g.binary(OpKind::kAdd, x, g.add_constant({1, 1, 1}, {0.25f}));
       }},
      {"sigmoid", [&](Graph& g, TensorId x) { return g.unary(OpKind::kSigmoid, x); }},
      {"silu", [&](Graph& g, TensorId x) { return g.unary(OpKind::kSilu, x); }},
      {"exp", [&](Graph& g, TensorId x) { return g.unary(OpKind::kExp, x); }},
      {"concat of three",
       [&](Graph& g, TensorId x) {
         const TensorId a = g.conv(x, conv_params(8, 3, 1, 1, 0, 1, 5));
         return g.concat({x, a, x});
       }},
      {"concat of many pixels, split across threads",
       [&](Graph& g, TensorId x) {
         const TensorId big = g.upsample_nearest(x, 40, 30);
         return g.concat({big, g.conv(big, conv_params(8, 5, 1, 1, 0, 1, 8))});
       }},
      {"row concat",
       [&](Graph& g, TensorId x) {
         return g.concat_rows({x, g.pool(OpKind::kMaxPool, x, {2, 2, 2, 2, {}})});
       }},
      {"channel slice", [&](Graph& g, TensorId x) { return g.channel_slice(x, 2, 7); }},
      {"max pool 2x2 stride 2 (odd side drops a row)",
       [&](Graph& g, TensorId x) {
         return g.pool(OpKind::kMaxPool, x, {2, 2, 2, 2, {}});
       }},
      {"max pool 5x5 stride 1 padded (SPP)",
       [&](Graph& g, TensorId x) {
         return g.pool(OpKind::kMaxPool, x, {5, 5, 1, 1, {2, 2, 2, 2}});
       }},
      {"average pool 2x2 stride 2 with the ceil padding",
       [&](Graph& g, TensorId x) {
         return g.pool(OpKind::kAveragePool, x, {2, 2, 2, 2, {0, 0, 1, 0}});
       }},
      {"nearest upsample x2", [&](Graph& g, TensorId x) { return g.upsample_nearest(x, 2, 2); }},
      {"space to depth",
       [&](Graph& g, TensorId x) {
         return g.space_to_depth(
             g.upsample_nearest(g.conv(x, conv_params(8, 5, 1, 1, 0, 1, 6)), 2, 3));
       }},
      {"space to depth (Focus)",
       [&](Graph& g, TensorId x) {
         const TensorId even = g.upsample_nearest(x, 2, 2);  // Focus needs even sides
         return g.concat({g.spatial_slice(even, {0, 0, 2, 2}), g.spatial_slice(even, {1, 0, 2, 2}),
                          g.spatial_slice(even, {0, 1, 2, 2}),
                          g.spatial_slice(even, {1, 1, 2, 2})});
       }},
  };
  unsigned seed = 11;
  for (const Case& c : cases) {
    Graph g;
    g.mark_output(c.build(g, g.add_input(s)));
    EXPECT_LT(largest_difference(g, seed++), 1e-4f) << c.what;
  }
}

TEST_F(EngineTest, AChainOfOperationsSharesTheArena) {
  Graph g;
  TensorId x = g.add_input({32, 32, 8});
  for (int i = 0; i < 10; ++i) {
    ConvParams p = conv_params(8, 8, 3, 1, 1, 1, 20 + i, Clamp::relu());
    for (float& w : p.weights) w *= 0.2f;  // keeps the values near 1 through the chain
    x = g.conv(x, p);
  }
  g.mark_output(x);
  EXPECT_LT(largest_difference(g, 3), 1e-3f);
  // Eleven tensors of 32 KiB each: the input, kept whole, and two that take turns.
  const BufferPlan plan = plan_buffers(tensor_lives(g));
  EXPECT_LE(plan.arena_bytes, 3 * (32 * 32 * 8 * sizeof(float) + 2 * kBufferAlignment));
  // The input keeps its values through forwards (a letterbox redraws only what changed).
  Network net(g, "chain", std::uint64_t{1} << 30);
  const std::vector<float> in = random_values(32 * 32 * 8, 5);
  std::copy(in.begin(), in.end(), net.input());
  net.run();
  net.run();
  EXPECT_TRUE(std::equal(in.begin(), in.end(), net.input()));
}

// A forward given its input's fill writes the input on the forward's threads first: the fill
// runs once per forward, is told the threads it may split over, and the forward reads what it
// wrote, as when the input is written before run(); a read after it sees the outputs.
TEST_F(EngineTest, AFillBeforeTheForwardWritesItsInputOnTheForwardsThreads) {
  Graph g;
  const TensorId x = g.add_input({24, 20, 8});
  g.mark_output(g.conv(x, conv_params(8, 16, 3, 1, 1, 1, 31)));
  const std::vector<float> in = random_values(24 * 20 * 8, 7);
  Network before(g, "written before", std::uint64_t{1} << 30);
  std::copy(in.begin(), in.end(), before.input());
  before.run();
  const std::size_t out = before.output_shape(0).elements();
  const std::vector<float> expected(before.output(0), before.output(0) + out);
  for (std::size_t threads : {1, 3}) {
    set_engine_thread_limit(threads);
    Network filled(g, "filled", std::uint64_t{1} << 30);
    filled.run();  // the first forward runs on its calling thread alone
    for (int forward = 0; forward < 2; ++forward) {
      int calls = 0;
      std::size_t told = 0;
      std::vector<int> rows_done(24, 0);
      filled.run([&](const HostOp::Parallel& parallel, std::size_t leased) {
        ++calls;
        told = leased;
        struct Rows {
          const std::vector<float>* in;
          float* target;
          std::vector<int>* done;
        } rows{&in, filled.input(), &rows_done};
        parallel.run(
            24,
            [](void* context, std::size_t row) {
              auto& r = *static_cast<Rows*>(context);
              const std::size_t n = 20 * 8;
              std::copy_n(r.in->begin() + static_cast<std::ptrdiff_t>(row * n), n,
                          r.target + row * n);
              ++(*r.done)[row];
            },
            &rows);
      });
      EXPECT_EQ(calls, 1);
      EXPECT_GE(told, 1u);
      EXPECT_LE(told, threads);
      EXPECT_EQ(std::count(rows_done.begin(), rows_done.end(), 1), 24);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), filled.output(0)))
          << threads << " threads, forward " << forward;
    }
    // A read after the last step sees the outputs, once, on the forward's threads.
    int reads = 0;
    std::vector<float> read_out;
    filled.run([&](const HostOp::Parallel&,
                   std::size_t) { std::copy(in.begin(), in.end(), filled.input()); },
               [&](const HostOp::Parallel& parallel, std::size_t leased) {
                 ++reads;
                 EXPECT_LE(leased, threads);
                 struct Copy {
                   const float* from;
                   std::vector<float>* to;
                 } copy{filled.output(0), &read_out};
                 read_out.assign(out, 0.0f);
                 parallel.run(
                     out,
                     [](void* context, std::size_t i) {
                       auto& c = *static_cast<Copy*>(context);
                       (*c.to)[i] = c.from[i];
                     },
                     &copy);
               });
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(read_out, expected) << threads << " threads";
  }
  set_engine_thread_limit(0);
}

TEST_F(EngineTest, RunsAlikeOnAnyThreadCount) {
  Graph g;
  const TensorId x = g.add_input({20, 18, 8});
  const TensorId up = g.upsample_nearest(x, 2, 2);
  const TensorId conv = g.conv(up, conv_params(8, 16, 3, 2, 1, 1, 9));
  g.mark_output(g.concat({conv, g.unary(OpKind::kSilu, conv), conv}));
  // A convolution in bands (conv_bands.h), on each thread count.
  Graph banded;
  banded.mark_output(
      banded.conv(banded.add_input({181, 95, 3}), conv_params(3, 8, 3, 1, 1, 1, 13)));
  for (std::size_t threads : {1, 2, 5}) {
    set_engine_thread_limit(threads);
    EXPECT_LT(largest_difference(g, 4), 1e-4f) << threads << " threads";
    EXPECT_LT(largest_difference(banded, 5, 512 << 10), 1e-4f) << threads << " threads, banded";
  }
  set_engine_thread_limit(0);
}

// The banded convolutions run in larger bands on a pool than on one thread (conv_bands.h); each
// output is still summed in the same order, so the outputs are the same bits on any pool.
TEST_F(EngineTest, BandedConvolutionsGiveTheSameBitsOnAnyPool) {
  struct Case {
    Shape in;
    int out_c, k, stride, pad, groups;
    bool epilogue;
  };
  const Case cases[] = {
      {{181, 95, 3}, 8, 3, 1, 1, 1, true},      // padded, many bands on one thread
      {{361, 181, 8}, 8, 3, 2, 1, 8, false},    // depthwise, stride 2, odd sides
      {{160, 160, 16}, 16, 3, 1, 1, 16, true},  // yolo-fastest's first depthwise layers
      {{97, 64, 4}, 8, 3, 1, 0, 1, false},      // no padding: middle bands only
  };
  unsigned seed = 70;
  for (const Case& c : cases) {
    Graph g;
    ConvParams p = conv_params(c.in.c, c.out_c, c.k, c.stride, c.pad, c.groups, seed);
    if (c.epilogue) p.epilogue = &square_plus_half;
    g.mark_output(g.conv(g.add_input(c.in), std::move(p)));
    const std::vector<float> in = random_values(c.in.elements(), seed + 2);
    std::vector<float> first;
    for (std::size_t threads : {1, 2, 5, 15}) {
      set_engine_thread_limit(threads);
      Network net(g, "test network", std::uint64_t{1} << 30);
      std::copy(in.begin(), in.end(), net.input());
      net.run();  // alone
      net.run();  // on the pool
      const float* out = net.output(0);
      const std::vector<float> got(out, out + net.output_shape(0).elements());
      if (first.empty()) {
        first = got;
      } else {
        EXPECT_TRUE(got == first) << describe(c.in) << " k" << c.k << " g" << c.groups << ", "
                                  << threads << " threads";
      }
    }
    // And the outputs are right, with the bands of a small budget too.
    EXPECT_LT(largest_difference(g, seed, 256 << 10), 1e-4f) << describe(c.in);
    seed += 5;
  }
  set_engine_thread_limit(0);
}

TEST_F(EngineTest, TheStepObserverSeesEveryStepOfLaterForwards) {
  Graph g;
  const TensorId x = g.add_input({9, 8, 4});
  const TensorId a = g.conv(x, conv_params(4, 4, 3, 1, 1, 1, 2), "first conv");
  g.mark_output(g.concat({g.unary(OpKind::kSigmoid, a, "gate"), x}, "joined"));
  Network net(g, "observed", std::uint64_t{1} << 30);
  std::vector<std::string> seen;
  net.set_step_observer([&](const char* kind, const std::string& name, double ms) {
    EXPECT_GE(ms, 0.0);
    seen.push_back(std::string(kind) + " " + name);
  });
  net.run();  // the first forward, timed alone by the thread policy, is not observed
  EXPECT_TRUE(seen.empty());
  net.run();
  const std::vector<std::string> want = {"conv first conv", "sigmoid gate", "concat joined"};
  EXPECT_EQ(seen, want);
  net.set_step_observer({});
  net.run();
  EXPECT_EQ(seen.size(), want.size());
}

TEST_F(EngineTest, ForwardsOverlappingOnSharedCoresMatchTheFirst) {
  // The first forward of each network runs on its calling thread; the later ones, started from
  // more threads at once than there are cores, share the cores in pools of whatever size the
  // policy gives, and wait their turn when no core is free.
  Graph g;
  const TensorId x = g.add_input({24, 20, 8});
  const TensorId a = g.conv(x, conv_params(8, 16, 3, 1, 1, 1, 3));
  g.mark_output(g.conv(g.upsample_nearest(a, 2, 2), conv_params(16, 8, 3, 2, 1, 1, 11)));
  const std::vector<float> in = random_values(24 * 20 * 8, 6);
  const int kCallers = static_cast<int>(std::min(2 * std::thread::hardware_concurrency() + 1, 41u));
  std::vector<std::unique_ptr<Network>> nets;
  std::vector<std::vector<float>> first(kCallers);
  for (int c = 0; c < kCallers; ++c) {
    nets.push_back(std::make_unique<Network>(g, "overlap", std::uint64_t{1} << 30));
    std::copy(in.begin(), in.end(), nets.back()->input());
    nets.back()->run();
    const float* out = nets.back()->output(0);
    first[static_cast<std::size_t>(c)].assign(out, out + g.tensor(g.outputs()[0]).shape.elements());
  }
  std::vector<float> worst(kCallers, 0.0f);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      const auto i = static_cast<std::size_t>(c);
      for (int k = 0; k < 8; ++k) {
        nets[i]->run();
        for (std::size_t e = 0; e < first[i].size(); ++e) {
          worst[i] = std::max(worst[i], std::fabs(nets[i]->output(0)[e] - first[i][e]));
        }
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_LT(worst[static_cast<std::size_t>(c)], 1e-5f) << c;
  EXPECT_EQ(first[0], first[kCallers - 1]);
}

TEST_F(EngineTest, AnArenaPastTheBoundIsRefused) {
  Graph g;
  const TensorId x = g.add_input({64, 64, 16});
  g.mark_output(g.unary(OpKind::kSigmoid, x));
  EXPECT_THROW(Network(g, "big", 1024), std::runtime_error);
}

TEST(NhwcGraphTest, ShapesThatDoNotFitAreRefusedNamingTheOp) {
  Graph g;
  const TensorId x = g.add_input({8, 8, 4});
  const TensorId y = g.conv(x, conv_params(4, 6, 3, 1, 1, 1, 1));
  struct Case {
    const char* what;
    std::function<void()> build;
    const char* message;
  };
  const Case cases[] = {
      {"weights of another size",
       [&] {
         ConvParams p = conv_params(4, 6, 3, 1, 1, 1, 1);
         p.weights.pop_back();
         g.conv(x, p, "stem");
       },
       "conv 'stem': weights or bias of the wrong size"},
      {"groups that do not divide", [&] { g.conv(x, conv_params(4, 6, 3, 1, 1, 3, 1)); },
       "groups do not divide"},
      {"operands that do not broadcast", [&] { g.binary(OpKind::kAdd, x, y, {}, "sum"); },
       "add 'sum': operands 8x8x4 and 8x8x6 do not broadcast"},
      {"a window larger than its input",
       [&] {
         g.pool(OpKind::kMaxPool, x, {9, 9, 1, 1, {}}, "pool");
       },
       "larger than its input"},
      {"a concat of different sizes",
       [&] {
         g.concat({x, g.pool(OpKind::kMaxPool, x, {2, 2, 2, 2, {}})});
       },
       "different sizes"},
      {"a channel slice past the end", [&] { g.channel_slice(x, 2, 5); }, "out of range"},
  };
  for (const Case& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ConvBandsTest, BandsCoverTheOutputAndReadTheRowsTheyNeed) {
  struct Case {
    int in_h, out_w, k, stride, pad;
  };
  const Case cases[] = {{181, 95, 3, 1, 1}, {200, 100, 3, 2, 1}, {361, 181, 3, 2, 1},
                        {130, 61, 5, 1, 2}, {640, 320, 3, 2, 1}, {9, 400, 3, 1, 0}};
  for (const Case& c : cases) {
    ConvParams p;
    p.kernel_h = p.kernel_w = c.k;
    p.stride_h = p.stride_w = c.stride;
    p.pad = {c.pad, c.pad, c.pad, c.pad};
    const int out_h = (c.in_h + 2 * c.pad - c.k) / c.stride + 1;
    const std::size_t most = 64 << 10;
    const std::vector<ConvBand> bands = conv_bands(p, c.in_h, out_h, c.out_w, most);
    const std::string name = "in_h " + std::to_string(c.in_h) + " k" + std::to_string(c.k);
    ASSERT_GT(bands.size(), 1u) << name;
    int next = 0;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const ConvBand& b = bands[i];
      EXPECT_EQ(b.output_begin, next) << name;
      next += b.output_rows;
      EXPECT_LE(static_cast<std::size_t>(c.k * c.k * b.output_rows * c.out_w) * sizeof(void*), most)
          << name;
      // What XNNPACK makes of the band's rows and padding is the band's output rows.
      EXPECT_EQ((b.input_rows + b.pad_top + b.pad_bottom - c.k) / c.stride + 1, b.output_rows)
          << name << " band " << i;
      EXPECT_EQ(b.input_begin, std::max(0, b.output_begin * c.stride - c.pad)) << name;
      EXPECT_LE(b.input_begin + b.input_rows, c.in_h) << name;
      EXPECT_EQ(b.pad_top, i == 0 ? c.pad : 0) << name;
      // Only the edge bands, a row or two each, read padding.
      if (b.pad_top > 0 || b.pad_bottom > 0) {
        EXPECT_LE(b.output_rows, (c.pad + c.stride - 1) / c.stride) << name << " band " << i;
      }
      if (i + 1 < bands.size()) {
        EXPECT_EQ(b.pad_bottom, 0) << name;
      }
      EXPECT_LE(b.pad_bottom, c.pad) << name;
    }
    EXPECT_EQ(next, out_h) << name;
  }
  // A small output stays whole; a plain 1x1 product keeps no indirection at all.
  ConvParams small;
  small.kernel_h = small.kernel_w = 3;
  small.pad = {1, 1, 1, 1};
  EXPECT_TRUE(conv_bands(small, 20, 20, 20, 128 << 10).empty());
  ConvParams pointwise;
  EXPECT_EQ(conv_indirection_bytes(pointwise, Shape{640, 640, 16}), 0u);
  EXPECT_EQ(conv_indirection_bytes(small, Shape{320, 320, 16}), 9u * 320 * 320 * sizeof(void*));
}

TEST(ConvBandsTest, TheBandsOfANetworkStayWithinItsBudget) {
  struct Case {
    std::vector<std::size_t> whole;
    std::size_t budget;
  };
  const std::size_t mib = std::size_t{1} << 20;
  // SCRFD at 640: three convolutions of 7 MiB, six of 1.8 MiB, twenty of 450 KiB, small ones.
  std::vector<std::size_t> scrfd = {7372800, 7372800, 7372800};
  for (int i = 0; i < 6; ++i) scrfd.push_back(1843200);
  for (int i = 0; i < 20; ++i) scrfd.push_back(460800);
  for (int i = 0; i < 10; ++i) scrfd.push_back(115200);
  const Case cases[] = {
      {scrfd, 12 * mib}, {scrfd, 2 * mib}, {{100, 200, 0}, 12 * mib}, {{50 * mib}, 12 * mib}};
  for (const Case& c : cases) {
    const std::vector<std::size_t> limits = band_byte_limits(c.whole, c.budget);
    ASSERT_EQ(limits.size(), c.whole.size());
    std::size_t total = 0, whole = 0;
    for (std::size_t i = 0; i < limits.size(); ++i) {
      EXPECT_LE(limits[i], c.whole[i]);
      total += limits[i];
      whole += c.whole[i];
    }
    EXPECT_LE(total, c.budget) << c.budget;
    if (whole <= c.budget) {
      EXPECT_EQ(limits, c.whole);
    }
  }
  // The larger a convolution, the more bands it runs in, and the smaller ones may stay whole.
  const std::vector<std::size_t> limits = band_byte_limits(scrfd, 12 * mib);
  EXPECT_GT(scrfd[0] / limits[0], scrfd[3] / limits[3]);
  EXPECT_EQ(limits.back(), scrfd.back());
}

TEST(ConvBandsTest, TheLargerBandsOnAPoolStayWithinTheBudget) {
  struct Case {
    const char* name;
    std::vector<std::size_t> whole;
    std::size_t budget;
  };
  const std::size_t mib = std::size_t{1} << 20;
  // yolo-fastest-1.1-xl at 320: three convolutions of 1.8 MiB, four of 450 KiB, small ones.
  std::vector<std::size_t> fastest = {1843200, 1843200, 1843200};
  for (int i = 0; i < 4; ++i) fastest.push_back(460800);
  for (int i = 0; i < 8; ++i) fastest.push_back(115200);
  fastest.push_back(0);  // a plain matrix product
  std::vector<std::size_t> scrfd = {7372800, 7372800, 7372800};
  for (int i = 0; i < 6; ++i) scrfd.push_back(1843200);
  for (int i = 0; i < 20; ++i) scrfd.push_back(460800);
  const Case cases[] = {
      {"room for all", fastest, 12 * mib},
      {"a tight budget", fastest, 4 * mib},
      {"no room past the bands alone", fastest, 1 * mib},
      {"SCRFD at 640", scrfd, 12 * mib},
      {"larger than a pool's band", {50 * mib}, 12 * mib},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> alone = c.whole;
    for (std::size_t& b : alone) b = std::min(b, kMostBandBytes);
    std::size_t alone_total = 0;
    for (std::size_t b : alone) alone_total += b;
    if (alone_total > c.budget) {
      const std::vector<std::size_t> shares = band_byte_limits(c.whole, c.budget);
      for (std::size_t i = 0; i < alone.size(); ++i) alone[i] = std::min(alone[i], shares[i]);
    }
    const std::vector<std::size_t> pool = pool_band_byte_limits(c.whole, alone, c.budget);
    ASSERT_EQ(pool.size(), c.whole.size()) << c.name;
    std::size_t total = alone_total;
    std::size_t wanted = alone_total;
    bool all_taken = true;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const bool banded = alone[i] < c.whole[i];
      const std::size_t most = banded ? std::min(c.whole[i], kMostPoolBandBytes) : 0;
      // Either no operator of its own, or one of larger bands than on one thread.
      EXPECT_TRUE(pool[i] == 0 || (pool[i] > alone[i] && pool[i] <= most)) << c.name << " " << i;
      all_taken = all_taken && pool[i] == most;
      total += pool[i];
      wanted += most;
    }
    // Both operators of each convolution within the budget (the bands alone are within it).
    EXPECT_LE(total, std::max(c.budget, alone_total)) << c.name;
    // With room enough, each band on a pool is as large as kMostPoolBandBytes allows.
    if (wanted <= c.budget) {
      EXPECT_TRUE(all_taken) << c.name;
    }
  }
  // yolo-fastest's largest convolutions run whole on a pool, within 12 MiB.
  std::vector<std::size_t> alone = fastest;
  for (std::size_t& b : alone) b = std::min(b, kMostBandBytes);
  EXPECT_EQ(pool_band_byte_limits(fastest, alone, 12 * mib)[0], fastest[0]);
  EXPECT_EQ(pool_band_byte_limits(fastest, alone, 12 * mib).back(), 0u);
  EXPECT_GE(kMostPoolBandBytes, 15 * kMostBandBytes);
}

TEST(BufferPlanTest, BuffersAliveTogetherNeverOverlap) {
  const std::vector<BufferLife> lives = {{1000, -1, 2}, {500, 0, 1},  {700, 1, 3},
                                         {300, 2, 4},   {1000, 3, 5}, {64, 4, 5}};
  const BufferPlan plan = plan_buffers(lives);
  for (std::size_t i = 0; i < lives.size(); ++i) {
    for (std::size_t j = i + 1; j < lives.size(); ++j) {
      const bool together = lives[i].first <= lives[j].last && lives[j].first <= lives[i].last;
      if (!together) continue;
      const std::size_t ei = plan.offsets[i] + lives[i].bytes;
      const std::size_t ej = plan.offsets[j] + lives[j].bytes;
      EXPECT_TRUE(ei <= plan.offsets[j] || ej <= plan.offsets[i]) << i << " and " << j;
    }
    EXPECT_EQ(plan.offsets[i] % kBufferAlignment, 0u);
    EXPECT_LE(plan.offsets[i] + lives[i].bytes + kBufferAlignment, plan.arena_bytes);
  }
  // The first and the fifth never live together, so the arena is less than the sum.
  EXPECT_LT(plan.arena_bytes, 3564u);
}

TEST(ThreadPolicyTest, CallsSplitTheCores) {
  EXPECT_EQ(threads_for_call(16, 1), 16u);
  EXPECT_EQ(threads_for_call(16, 2), 8u);
  EXPECT_EQ(threads_for_call(15, 4), 4u);  // 4 + 4 + 4 + the 3 left free
  EXPECT_EQ(threads_for_call(15, 8), 2u);  // seven of two, the eighth on the core left
  EXPECT_EQ(threads_for_call(15, 15), 1u);
  EXPECT_EQ(threads_for_call(15, 30), 1u);
  EXPECT_EQ(threads_for_call(1, 0), 1u);
}

TEST(ThreadPolicyTest, CallsTakeNoMoreThanTheFreeCores) {
  struct Case {
    std::size_t limit, calls, free, threads;
  };
  const Case cases[] = {
      {15, 1, 15, 15},  // alone on an idle machine: every core
      {15, 1, 8, 8},    // another forward holds 7: the rest
      {15, 2, 14, 8},   // two overlap: the share rounded up, though more are free
      {15, 2, 7, 7},    // the second of two: the cores the first left
      {15, 2, 1, 1},    // one core left: the calling thread alone
      {15, 2, 0, 1},    // none left: still the calling thread
      {4, 1, 15, 4},    // the limit bounds it
      {15, 30, 15, 1},  // more calls than cores
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threads_for_call(c.limit, c.calls, c.free), c.threads)
        << c.limit << " " << c.calls << " " << c.free;
  }
}

TEST(ThreadPolicyTest, ForwardDeadline) {
  struct Case {
    double alone_ms, deadline_ms;
  };
  const Case cases[] = {
      {50, 100},  // twice the fastest forward on one thread
      {0.1, 1},   // at least a millisecond for a very short network
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(forward_deadline_ms(c.alone_ms), c.deadline_ms) << c.alone_ms;
  }
}

}  // namespace
}  // namespace nhwc
}  // namespace framelens
