// The Focus stem as one space to depth and a convolution gives the outputs of the stem as it was.
#include "components/xnnpack/space_to_depth_fusion.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/xnnpack/nhwc_network.h"
#include "support/random_values.h"

namespace framelens {
namespace nhwc {
namespace {

using testing::random_values;

struct Stem {
  Shape image;
  bool pointwise;        // a bias-free 1 x 1 convolution before the slices
  float pointwise_bias;  // nonzero: not foldable
  int k, stride, pad;
  bool extra_use;  // the colour conv's output also feeds an output: it stays, the slices go
};

// image -> [1 x 1] -> four slices, each rows then columns, in YOLOX's order (top left, bottom
// left, top right, bottom right) -> concat -> conv -> output.
Graph stem_graph(const Stem& s, unsigned seed) {
  Graph g;
  TensorId x = g.add_input(s.image);
  if (s.pointwise) {
    ConvParams p;
    p.out_channels = s.image.c;
    p.weights = random_values(static_cast<std::size_t>(s.image.c * s.image.c), seed);
    for (float& w : p.weights) w *= 255.0f;
    p.bias.assign(static_cast<std::size_t>(s.image.c), s.pointwise_bias);
    x = g.conv(x, p, "colours");
  }
  const int starts[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};  // (y, x)
  std::vector<TensorId> parts;
  for (const auto& st : starts) {
    const TensorId rows = g.spatial_slice(x, {st[0], 0, 2, 1});
    parts.push_back(g.spatial_slice(rows, {0, st[1], 1, 2}));
  }
  ConvParams p;
  p.kernel_h = p.kernel_w = s.k;
  p.stride_h = p.stride_w = s.stride;
  p.pad = {s.pad, s.pad, s.pad, s.pad};
  p.out_channels = 8;
  p.weights = random_values(static_cast<std::size_t>(8 * s.k * s.k * 4 * s.image.c), seed + 1);
  p.bias = random_values(8, seed + 2);
  p.clamp = Clamp::relu();
  g.mark_output(g.conv(g.concat(parts), p, "stem"));
  if (s.extra_use) g.mark_output(x);
  return g;
}

std::vector<std::vector<float>> outputs_of(const Graph& g, const std::vector<float>& input) {
  Network net(g, "stem", std::uint64_t{1} << 30);
  std::copy(input.begin(), input.end(), net.input());
  net.run();
  std::vector<std::vector<float>> out;
  for (std::size_t o = 0; o < net.output_count(); ++o) {
    out.emplace_back(net.output(o), net.output(o) + net.output_shape(o).elements());
  }
  return out;
}

TEST(SpaceToDepthFusionTest, TheFusedStemGivesTheStemsOutputs) {
  if (!engine_available()) GTEST_SKIP() << engine_unavailable_reason();
  const Stem cases[] = {
      {{16, 12, 3}, true, 0.0f, 3, 1, 1, false},   // YOLOX's stem with its colour conv
      {{10, 14, 3}, false, 0.0f, 3, 1, 1, false},  // slices of the image itself
      {{18, 10, 4}, true, 0.0f, 3, 2, 1, false},   // a stride-2 convolution after them
      {{14, 18, 3}, true, 0.0f, 1, 1, 0, false},   // a 1 x 1 convolution after them
      {{22, 6, 2}, true, 0.0f, 5, 1, 2, false},    // 5 x 5, two rows of padding
      {{12, 12, 3}, true, 0.5f, 3, 1, 1, false},   // a biased colour conv stays apart
      {{12, 10, 3}, true, 0.0f, 3, 1, 1, true},    // a source used elsewhere: no fusion
  };
  unsigned seed = 3;
  for (const Stem& c : cases) {
    const std::string name = describe(c.image) + " k" + std::to_string(c.k) + " s" +
                             std::to_string(c.stride) + (c.pointwise ? " pointwise" : "");
    const Graph g = stem_graph(c, seed);
    const Graph fused = fuse_space_to_depth(g);
    // The space to depth and the convolution, and the colour conv where it cannot fold.
    const std::size_t want_ops = c.extra_use || c.pointwise_bias != 0 ? 3 : 2;
    EXPECT_EQ(fused.ops().size(), want_ops) << name;
    const std::vector<float> input = random_values(c.image.elements(), seed + 5);
    const std::vector<std::vector<float>> want = outputs_of(g, input);
    const std::vector<std::vector<float>> got = outputs_of(fused, input);
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t o = 0; o < want.size(); ++o) {
      ASSERT_EQ(got[o].size(), want[o].size()) << name;
      float worst = 0;
      for (std::size_t i = 0; i < want[o].size(); ++i) {
        worst = std::max(worst,
                         std::fabs(got[o][i] - want[o][i]) / std::max(1.0f, std::fabs(want[o][i])));
      }
      // The colour conv's terms, 255 times the image's, summed in another order.
      EXPECT_LT(worst, 2e-4f) << name << " output " << o;
    }
    seed += 11;
  }
}

TEST(SpaceToDepthFusionTest, SlicesThatDoNotCoverTheBlocksStayAsTheyAre) {
  Graph g;
  const TensorId x = g.add_input({8, 8, 3});
  // (0, 0) twice and (1, 1) never.
  const TensorId a = g.spatial_slice(x, {0, 0, 2, 2});
  const TensorId b = g.spatial_slice(x, {1, 0, 2, 2});
  const TensorId c = g.spatial_slice(x, {0, 1, 2, 2});
  const TensorId d = g.spatial_slice(x, {0, 0, 2, 2});
  ConvParams p;
  p.out_channels = 4;
  p.weights = random_values(4 * 12, 1);
  p.bias.assign(4, 0.0f);
  g.mark_output(g.conv(g.concat({a, b, c, d}), p));
  EXPECT_EQ(fuse_space_to_depth(g).ops().size(), g.ops().size());
}

}  // namespace
}  // namespace nhwc
}  // namespace framelens
