// The weights that the networks of one pool share (the Winograd convolutions' and the matrix
// products'): networks of one graph hold each such convolution's packed weights once and compute
// the same bits as a network of its own; other weights of the same shapes, or the same weights at
// another step, are never taken for them; networks built at once from several threads still share.
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "components/xnnpack/gemm_conv.h"
#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/shared_weights.h"
#include "components/xnnpack/winograd_conv.h"
#include "support/random_values.h"

namespace framelens {
namespace nhwc {
namespace {

using testing::random_values;

const Shape kIn{23, 19, 24};

ConvParams conv3x3(int in_c, int out_c, unsigned seed) {
  ConvParams p;
  p.kernel_h = p.kernel_w = 3;
  p.pad = {1, 1, 1, 1};
  p.out_channels = out_c;
  p.weights = random_values(static_cast<std::size_t>(out_c) * 9 * in_c, seed);
  p.bias = random_values(static_cast<std::size_t>(out_c), seed + 1);
  p.clamp = Clamp::relu();
  return p;
}

ConvParams conv1x1(int in_c, int out_c, unsigned seed) {
  ConvParams p;
  p.out_channels = out_c;
  p.weights = random_values(static_cast<std::size_t>(out_c) * in_c, seed);
  p.bias = random_values(static_cast<std::size_t>(out_c), seed + 1);
  return p;
}

// A depthwise 3 x 3 convolution: XNNPACK's own operator, its weights packed per network.
ConvParams depthwise(int c, unsigned seed) {
  ConvParams p = conv3x3(1, c, seed);
  p.groups = c;
  return p;
}

// Two Winograd steps of the same weights (at steps 0 and 3) around a matrix product and an
// XNNPACK one, and a third Winograd step of other shapes.
struct TestGraph {
  Graph graph;
  std::vector<ConvParams> winograd;  // each Winograd step's parameters, in order
  std::vector<Shape> ins;
  std::vector<Shape> outs;
  ConvParams pointwise;
};

TestGraph test_graph(unsigned seed) {
  TestGraph t;
  const ConvParams a = conv3x3(24, 24, seed);
  const ConvParams c = conv3x3(24, 40, seed + 2);
  TensorId x = t.graph.add_input(kIn);
  x = t.graph.conv(x, a, "a");
  t.pointwise = conv1x1(24, 24, seed + 4);
  x = t.graph.conv(x, t.pointwise, "b");
  x = t.graph.conv(x, depthwise(24, seed + 6), "depthwise");
  x = t.graph.conv(x, a, "a again");
  x = t.graph.conv(x, c, "c");
  t.graph.mark_output(x);
  t.winograd = {a, a, c};
  t.ins = {kIn, kIn, kIn};
  t.outs = {kIn, kIn, {kIn.h, kIn.w, 40}};
  return t;
}

std::size_t own_weight_bytes(const TestGraph& t) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < t.winograd.size(); ++i) {
    bytes += WinogradConv(t.winograd[i], t.ins[i], t.outs[i]).weight_bytes();
  }
  return bytes + GemmConv(t.pointwise, kIn, kIn).weight_bytes();
}

std::vector<float> forward(Network& net, const std::vector<float>& x) {
  std::memcpy(net.input(), x.data(), x.size() * sizeof(float));
  net.run();
  const Shape s = net.output_shape(0);
  return std::vector<float>(net.output(0), net.output(0) + s.elements());
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class SharedWeightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine_available()) GTEST_SKIP() << engine_unavailable_reason();
  }
  const std::vector<float> x_ = random_values(kIn.elements(), 99);
};

TEST_F(SharedWeightsTest, NetworksOfOneGraphHoldEachConvolutionOnceAndComputeTheSameBits) {
  const TestGraph t = test_graph(1);
  SharedWeights shared;
  std::vector<std::string> kinds;
  Network first(t.graph, "first", std::uint64_t{1} << 30, kMostNetworkIndirectionBytes, &shared);
  first.set_step_observer(
      [&](const char* kind, const std::string&, double) { kinds.emplace_back(kind); });
  // One per Winograd or matrix product step: the same weights at another step are another step's.
  EXPECT_EQ(shared.convolutions(), 4u);
  EXPECT_EQ(shared.bytes(), own_weight_bytes(t));
  Network second(t.graph, "second", std::uint64_t{1} << 30, kMostNetworkIndirectionBytes, &shared);
  EXPECT_EQ(shared.convolutions(), 4u);
  EXPECT_EQ(shared.bytes(), own_weight_bytes(t));
  Network own(t.graph, "own", std::uint64_t{1} << 30);

  const std::vector<float> want = forward(own, x_);
  EXPECT_TRUE(same_bits(forward(first, x_), want));
  EXPECT_TRUE(same_bits(forward(first, x_), want));  // the observer sees forwards after the first
  EXPECT_TRUE(same_bits(forward(second, x_), want));
  EXPECT_EQ(kinds, (std::vector<std::string>{"winograd conv", "gemm conv", "conv", "winograd conv",
                                             "winograd conv"}));
}

TEST_F(SharedWeightsTest, OtherWeightsOfTheSameShapesAreNotShared) {
  const TestGraph t = test_graph(1);
  const TestGraph other = test_graph(7);  // a weights file replaced between two instances
  SharedWeights shared;
  Network first(t.graph, "first", std::uint64_t{1} << 30, kMostNetworkIndirectionBytes, &shared);
  Network replaced(other.graph, "replaced", std::uint64_t{1} << 30, kMostNetworkIndirectionBytes,
                   &shared);
  EXPECT_EQ(shared.convolutions(), 8u);
  EXPECT_EQ(shared.bytes(), own_weight_bytes(t) + own_weight_bytes(other));
  Network own(other.graph, "own", std::uint64_t{1} << 30);
  EXPECT_TRUE(same_bits(forward(replaced, x_), forward(own, x_)));

  // One changed weight, or bias, or clamp, is another convolution.
  const ConvParams& p = t.winograd[0];
  const std::shared_ptr<const WinogradConv> held = shared.winograd(0, p, kIn, kIn);
  EXPECT_EQ(shared.winograd(0, p, kIn, kIn), held);
  ConvParams weight = p, bias = p, clamp = p;
  weight.weights[100] += 1e-6f;
  bias.bias[3] = -bias.bias[3];
  clamp.clamp = Clamp();
  for (const ConvParams* changed : {&weight, &bias, &clamp}) {
    EXPECT_FALSE(SharedWeights::digest(*changed, kIn, kIn) == SharedWeights::digest(p, kIn, kIn));
    const std::shared_ptr<const WinogradConv> made = shared.winograd(0, *changed, kIn, kIn);
    EXPECT_NE(made, held);
  }
  EXPECT_NE(shared.winograd(1, p, kIn, kIn), held);  // another step

  const std::shared_ptr<const GemmConv> product = shared.gemm(1, t.pointwise, kIn, kIn);
  EXPECT_EQ(shared.gemm(1, t.pointwise, kIn, kIn), product);
  ConvParams other_product = t.pointwise;
  other_product.weights[5] += 1e-6f;
  EXPECT_NE(shared.gemm(1, other_product, kIn, kIn), product);
}

TEST_F(SharedWeightsTest, WeightsAreHeldWhileANetworkHoldsThem) {
  const TestGraph t = test_graph(1);
  SharedWeights shared;
  {
    Network net(t.graph, "net", std::uint64_t{1} << 30, kMostNetworkIndirectionBytes, &shared);
    EXPECT_EQ(shared.convolutions(), 4u);
  }
  EXPECT_EQ(shared.convolutions(), 0u);
  EXPECT_EQ(shared.bytes(), 0u);
}

TEST_F(SharedWeightsTest, NetworksBuiltAtOnceFromSeveralThreadsShare) {
  const TestGraph t = test_graph(3);
  SharedWeights shared;
  Network own(t.graph, "own", std::uint64_t{1} << 30);
  const std::vector<float> want = forward(own, x_);
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<Network>> nets(kThreads);
  std::vector<std::vector<float>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      nets[static_cast<std::size_t>(i)] = std::make_unique<Network>(
          t.graph, "net", std::uint64_t{1} << 30, kMostNetworkIndirectionBytes, &shared);
      got[static_cast<std::size_t>(i)] = forward(*nets[static_cast<std::size_t>(i)], x_);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(shared.convolutions(), 4u);
  EXPECT_EQ(shared.bytes(), own_weight_bytes(t));
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(same_bits(got[static_cast<std::size_t>(i)], want)) << "network " << i;
  }
}

}  // namespace
}  // namespace nhwc
}  // namespace framelens
