/*
 * Times single-convolution networks built in two ways over fixed shape lists and prints one
 * Markdown table row per case. A shape goes through one_conv_params for synthetic weights, then
 * through a builder that returns a Network which has already run once, so that first forward stays
 * out of the figures. The row code then alternates timed forwards of the two networks and compares
 * their medians. The engine's thread limit and its allow_ switches are shared state: the limit is
 * set before a pair is built, and the builders put the switches back to true before they return.
 */
#include "conv_shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "components/xnnpack/gemm_conv.h"
#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/shared_weights.h"
#include "components/xnnpack/thread_policy.h"
#include "components/xnnpack/winograd_conv.h"

namespace framelens {
namespace {

// A stride-1 case. The shape is height, width, channels, so {320, 320, 12} with out_c 24 is a 320
// x 320 map going from 12 to 24 channels. The network string is only a label for the printed row.
struct ConvShape {
  const char* network;
  nhwc::Shape in;
  int out_c;
};

// Run with the default 3 x 3 kernel. Each entry gives one row per thread count, and entries that
// winograd_suits rejects belong here too, since the table shows them as "not taken" or as outside
// the rule.
const ConvShape kShapes[] = {
    {"SCRFD", {320, 320, 12}, 12},  {"SCRFD", {320, 320, 12}, 24},  {"SCRFD", {160, 160, 24}, 24},
    {"SCRFD", {80, 80, 48}, 48},    {"SCRFD", {40, 40, 48}, 48},    {"SCRFD", {20, 20, 80}, 80},
    {"SCRFD", {80, 80, 24}, 24},    {"SCRFD", {40, 40, 24}, 24},    {"SCRFD", {20, 20, 24}, 24},
    {"SCRFD", {80, 80, 24}, 64},    {"YOLOv4", {304, 304, 32}, 64}, {"YOLOv4", {152, 152, 64}, 64},
    {"YOLOv4", {76, 76, 128}, 128}, {"YOLOv4", {38, 38, 256}, 256}, {"YOLOv4", {19, 19, 512}, 512},
    {"YOLOv4", {76, 76, 128}, 256}, {"YOLOv4", {38, 38, 256}, 512}, {"YOLOv4", {19, 19, 512}, 1024},
};

// The 1 x 1 shapes: yolox-nano's CSP blocks and heads, YOLOv4's CSP blocks, SPP and heads.
const ConvShape kPointwiseShapes[] = {
    {"yolox", {104, 104, 32}, 32},   {"yolox", {52, 52, 64}, 64},
    {"yolox", {26, 26, 128}, 128},   {"yolox", {13, 13, 256}, 256},
    {"yolox", {52, 52, 64}, 80},     {"yolox", {52, 52, 64}, 4},
    {"YOLOv4", {304, 304, 64}, 64},  {"YOLOv4", {152, 152, 128}, 64},
    {"YOLOv4", {76, 76, 256}, 128},  {"YOLOv4", {38, 38, 512}, 256},
    {"YOLOv4", {19, 19, 1024}, 512}, {"YOLOv4", {19, 19, 2048}, 512},
    {"YOLOv4", {76, 76, 256}, 255},  {"YOLOv4", {19, 19, 1024}, 255},
};

// The 3 x 3 shapes Winograd leaves: stride 2 (input side, channels in, out) and YOLOv4's 19 x 19
// maps of 512 channels in.
struct StridedShape {
  const char* network;
  nhwc::Shape in;
  int out_c;
  int stride;
};
const StridedShape kThreeByThreeShapes[] = {
    {"SCRFD", {320, 320, 16}, 16, 2},    {"SCRFD", {160, 160, 24}, 48, 2},
    {"yolox", {208, 208, 16}, 32, 2},    {"yolox", {52, 52, 64}, 128, 2},
    {"YOLOv4", {608, 608, 32}, 64, 2},   {"YOLOv4", {304, 304, 64}, 128, 2},
    {"YOLOv4", {152, 152, 128}, 256, 2}, {"YOLOv4", {76, 76, 256}, 512, 2},
    {"YOLOv4", {38, 38, 512}, 1024, 2},  {"YOLOv4", {19, 19, 512}, 512, 1},
    {"YOLOv4", {19, 19, 512}, 1024, 1},
};

// SiLU, x / (1 + e^-x): an epilogue of mish's cost class, one exponential per value.
void silu(const float* in, float* out, std::size_t count) {
  // Each value is read before its slot is written, so in and out may be the same buffer. For a
  // strongly negative input such as -100 the exponential overflows to infinity and the quotient
  // becomes -0, not NaN.
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i] / (1.0f + std::exp(-in[i]));
}

// Builds deterministic parameters, so both networks of a pair compute the same convolution. The
// stride is left at its default; a caller that needs another sets it afterwards.
nhwc::ConvParams one_conv_params(const ConvShape& s, int kernel = 3) {
  nhwc::ConvParams p;
  p.kernel_h = p.kernel_w = kernel;
  // Half the kernel, rounded down, keeps the map's size at stride 1: 3 gives a pad of 1 and 1
  // gives 0.
  const int pad = kernel / 2;
  p.pad = {pad, pad, pad, pad};
  p.out_channels = s.out_c;
  p.weights.resize(static_cast<std::size_t>(s.out_c) * kernel * kernel * s.in.c);
  // 37 and 101 share no factor, so the weights cycle through 101 distinct values from -0.5 to 0.5:
  // i = 0 gives -0.5, i = 1 gives -0.13, and i = 3 gives 111 % 101 = 10, hence -0.4.
  for (std::size_t i = 0; i < p.weights.size(); ++i) p.weights[i] = 0.01f * ((i * 37) % 101) - 0.5f;
  p.bias.assign(static_cast<std::size_t>(s.out_c), 0.1f);
  p.clamp = nhwc::Clamp::relu();
  return p;
}

// A Winograd convolution as a host step: the same kernels for a shape that the rule leaves to
// XNNPACK, so that the table shows what the rule gives up.
class WinogradStep final : public nhwc::HostOp {
 public:
  // The scratch is sized from the thread limit in force at construction, so set the limit before
  // building the step, as print_conv_shapes does.
  WinogradStep(const nhwc::ConvParams& p, nhwc::Shape in, nhwc::Shape out)
      : conv_(p, in, out), out_(out), scratch_(nhwc::engine_thread_limit() + 1) {}
  const char* name() const override { return "winograd conv"; }
  nhwc::Shape output_shape(const std::vector<nhwc::Shape>&) const override { return out_; }
  void run(const std::vector<const float*>& inputs, const std::vector<nhwc::Shape>&, float* output,
           const Parallel& parallel) const override {
    conv_.run(inputs[0], output, parallel, scratch_);
  }

 private:
  nhwc::WinogradConv conv_;
  nhwc::Shape out_;
  // Mutable because run is const but hands this working memory to the convolution. Two
  // simultaneous runs of one step would therefore share it.
  mutable nhwc::WinogradScratch scratch_;
};

std::unique_ptr<nhwc::Network> forced_winograd(const ConvShape& s) {
  // The host step reports this shape as its output, so it has to match the convolution: with
  // kernel 3, pad 1 and stride 1 the height stays h + 2 - 3 + 1 = h, and the width likewise.
  const nhwc::Shape out{s.in.h, s.in.w, s.out_c};
  nhwc::Graph g;
  g.mark_output(
      g.host(std::make_shared<WinogradStep>(one_conv_params(s), s.in, out), {g.add_input(s.in)}));
  auto net = std::make_unique<nhwc::Network>(g, "conv", std::uint64_t{1} << 32);
  std::fill(net->input(), net->input() + s.in.elements(), 0.5f);
  net->run();
  return net;
}

// With `shared`, the network's Winograd weights come from it, as in a pool of instances.
std::unique_ptr<nhwc::Network> one_conv(const ConvShape& s, bool winograd,
                                        nhwc::SharedWeights* shared) {
  const nhwc::ConvParams p = one_conv_params(s);
  nhwc::Graph g;
  g.mark_output(g.conv(g.add_input(s.in), p, "conv"));
  // The switches are set just around the Network's construction and are true again before the
  // first run, so the choice of kernel has to fall while the Network is built. They return to
  // true, not to whatever they were before.
  nhwc::allow_winograd(winograd);
  nhwc::allow_gemm_conv(false);  // the other way is XNNPACK's own
  auto net = std::make_unique<nhwc::Network>(g, "conv", std::uint64_t{1} << 32,
                                             nhwc::kMostNetworkIndirectionBytes, shared);
  nhwc::allow_winograd(true);
  nhwc::allow_gemm_conv(true);
  std::fill(net->input(), net->input() + s.in.elements(), 0.5f);
  net->run();  // the first forward, on the calling thread alone
  return net;
}

// A network of one convolution, as the matrix product or as XNNPACK's operator (Winograd
// kept out).
std::unique_ptr<nhwc::Network> one_gemm(const nhwc::ConvParams& p, nhwc::Shape in, bool gemm) {
  nhwc::Graph g;
  g.mark_output(g.conv(g.add_input(in), p, "conv"));
  // Winograd is off for both values of gemm, so a 3 x 3 stride-1 shape cannot slip to a third
  // kernel and the pair differs in this one switch.
  nhwc::allow_gemm_conv(gemm);
  nhwc::allow_winograd(false);
  auto net = std::make_unique<nhwc::Network>(g, "conv", std::uint64_t{1} << 32);
  nhwc::allow_gemm_conv(true);
  nhwc::allow_winograd(true);
  std::fill(net->input(), net->input() + in.elements(), 0.5f);
  net->run();
  return net;
}

// Sets the thread limit before building, so both networks are built and timed under the same one.
void print_gemm_row(const char* network, nhwc::Shape in, const nhwc::ConvParams& p, int threads,
                    int rounds, int count) {
  nhwc::set_engine_thread_limit(static_cast<std::size_t>(threads));
  std::unique_ptr<nhwc::Network> direct = one_gemm(p, in, false);
  std::unique_ptr<nhwc::Network> product = one_gemm(p, in, true);
  std::vector<double> a, b;
  // One forward of each per pass, so a change in the machine's load touches both series. With 5
  // rounds of 10 each series holds 50 times.
  for (int i = 0; i < rounds * count; ++i) {
    a.push_back(bench::milliseconds([&] { direct->run(); }));
    b.push_back(bench::milliseconds([&] { product->run(); }));
  }
  const double ma = bench::median(a), mb = bench::median(b);
  // The ratio is XNNPACK's time over the product's, so above 1 the product is faster: 3.0 ms
  // against 2.0 ms prints 1.50. An empty epilogue tests false and prints "no".
  std::printf("| %s | %s -> %d | %dx%d s%d | %s | %d | %.3f | %.3f | %.2f | %s |\n", network,
              nhwc::describe(in).c_str(), p.out_channels, p.kernel_h, p.kernel_w, p.stride_h,
              p.epilogue ? "yes" : "no", threads, ma, mb, ma / mb, bench::load_average().c_str());
  std::fflush(stdout);
}

}  // namespace

void print_conv_shapes(int rounds, int count) {
  std::printf(
      "\n| network | in -> out channels | rule | threads | XNNPACK ms | Winograd ms | ratio | "
      "load |\n|---|---|---|---|---|---|---|---|\n");
  for (int threads : {1, 4, 15}) {
    for (const ConvShape& s : kShapes) {
      nhwc::set_engine_thread_limit(static_cast<std::size_t>(threads));
      // A shape that the rule leaves to XNNPACK for its weights' size runs as a host step of the
      // same kernels.
      const nhwc::ConvParams p = one_conv_params(s);
      const nhwc::Shape out{s.in.h, s.in.w, s.out_c};
      const bool taken = nhwc::winograd_suits(p, s.in, out);
      // Separates two kinds of rejected shape: with enough channels on both sides the Winograd
      // kernels can still be forced for comparison, while below the minimum on either side the row
      // carries dashes and no network is built.
      const bool kernel_fits =
          s.in.c >= nhwc::kWinogradLeastChannels && s.out_c >= nhwc::kWinogradLeastChannels;
      if (!taken && !kernel_fits) {
        std::printf("| %s | %s -> %d | - | %d | - | - | outside the rule | %s |\n", s.network,
                    nhwc::describe(s.in).c_str(), s.out_c, threads, bench::load_average().c_str());
        continue;
      }
      // Taken, the Winograd weights are shared as in a pool of instances.
      nhwc::SharedWeights shared;
      std::unique_ptr<nhwc::Network> direct = one_conv(s, false, nullptr);
      // Declared after shared and so destroyed before it, which keeps the weights alive for as
      // long as the network that draws on them. The forced variant does not use shared.
      std::unique_ptr<nhwc::Network> winograd =
          taken ? one_conv(s, true, &shared) : forced_winograd(s);
      std::vector<double> a, b;
      for (int i = 0; i < rounds * count; ++i) {
        a.push_back(bench::milliseconds([&] { direct->run(); }));
        b.push_back(bench::milliseconds([&] { winograd->run(); }));
      }
      const double ma = bench::median(a), mb = bench::median(b);
      std::printf("| %s | %s -> %d | %s | %d | %.3f | %.3f | %.2f | %s |\n", s.network,
                  nhwc::describe(s.in).c_str(), s.out_c, taken ? "taken" : "not taken", threads, ma,
                  mb, ma / mb, bench::load_average().c_str());
      std::fflush(stdout);
    }
  }
  // Replaces the sweep's last limit of 15, which would otherwise stay in force after the table.
  nhwc::set_engine_thread_limit(0);
  print_gemm_shapes(rounds, count);
}

void print_gemm_shapes(int rounds, int count) {
  std::printf(
      "\n| network | in -> out channels | kernel | epilogue | threads | XNNPACK ms | product ms | "
      "ratio | load |\n|---|---|---|---|---|---|---|---|---|\n");
  for (int threads : {1, 4, 15}) {
    for (const ConvShape& s : kPointwiseShapes) {
      // Two rows per 1 x 1 shape, first without an epilogue and then with silu, so the epilogue's
      // effect on the ratio can be read from neighbouring rows.
      for (nhwc::ConvParams::Epilogue epilogue : {nhwc::ConvParams::Epilogue{}, &silu}) {
        nhwc::ConvParams p = one_conv_params(s, 1);
        p.epilogue = epilogue;
        print_gemm_row(s.network, s.in, p, threads, rounds, count);
      }
    }
    for (const StridedShape& s : kThreeByThreeShapes) {
      nhwc::ConvParams p = one_conv_params({s.network, s.in, s.out_c}, 3);
      // The ConvShape built above has no stride field, so the stride must be copied here; without
      // it the stride-2 entries would be timed at the default stride. With pad 1 and stride 2, a
      // side of 320 becomes (320 + 2 - 3) / 2 + 1 = 160, rounding the division down.
      p.stride_h = p.stride_w = s.stride;
      print_gemm_row(s.network, s.in, p, threads, rounds, count);
    }
  }
  nhwc::set_engine_thread_limit(0);
}

}  // namespace framelens
