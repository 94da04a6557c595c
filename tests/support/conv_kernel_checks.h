// What the tests of the engine's own convolution kernels share: the instruction sets this CPU
// runs, an epilogue that shows a block left out or run twice, and the plain convolution their
// outputs are checked against.
#ifndef FRAMELENS_TESTS_SUPPORT_CONV_KERNEL_CHECKS_H
#define FRAMELENS_TESTS_SUPPORT_CONV_KERNEL_CHECKS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "components/xnnpack/nhwc_graph.h"
#include "components/xnnpack/nhwc_network.h"
#include "components/xnnpack/simd_dispatch.h"
#include "components/xnnpack/thread_policy.h"

namespace framelens::testing {

// Every level the kernels are written for that this CPU runs, lowest first.
inline std::vector<nhwc::SimdLevel> runnable_simd_levels() {
  std::vector<nhwc::SimdLevel> all;
  for (nhwc::SimdLevel level :
       {nhwc::SimdLevel::kPortable, nhwc::SimdLevel::kAvx2Fma, nhwc::SimdLevel::kAvx512}) {
    if (level <= nhwc::cpu_simd_level()) all.push_back(level);
  }
  return all;
}

// Negative inputs scaled by a tenth: differs from the identity on one side, so that a block it
// skipped or ran over twice shows, and moves no error past a tolerance (slope at most 1).
inline void leaky_tenth(const float* in, float* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = in[i] > 0 ? in[i] : 0.1f * in[i];
}

// A plain convolution's outputs, each with the magnitude its rounding bound scales with.
struct PlainConv {
  std::vector<float> value;
  std::vector<double> magnitude;  // |bias| + sum of |w x| of each output
  int terms = 0;                  // products added into each output at most
};

// The convolution in double, the clamp and epilogue applied to each output's float.
inline PlainConv plain_conv(const nhwc::ConvParams& p, nhwc::Shape in, nhwc::Shape out,
                            const std::vector<float>& x) {
  PlainConv e;
  e.value.resize(out.elements());
  e.magnitude.resize(out.elements());
  e.terms = p.kernel_h * p.kernel_w * in.c;
  for (int oy = 0; oy < out.h; ++oy) {
    for (int ox = 0; ox < out.w; ++ox) {
      for (int o = 0; o < out.c; ++o) {
        double sum = p.bias[static_cast<std::size_t>(o)];
        double magnitude = std::fabs(sum);
        for (int ky = 0; ky < p.kernel_h; ++ky) {
          for (int kx = 0; kx < p.kernel_w; ++kx) {
            const int iy = oy * p.stride_h - p.pad.top + ky * p.dilation_h;
            const int ix = ox * p.stride_w - p.pad.left + kx * p.dilation_w;
            if (iy < 0 || ix < 0 || iy >= in.h || ix >= in.w) continue;
            for (int c = 0; c < in.c; ++c) {
              const double w =
                  p.weights[((static_cast<std::size_t>(o) * p.kernel_h + ky) * p.kernel_w + kx) *
                                in.c +
                            c];
              const double v = x[(static_cast<std::size_t>(iy) * in.w + ix) * in.c + c];
              sum += w * v;
              magnitude += std::fabs(w * v);
            }
          }
        }
        float value = std::min(std::max(static_cast<float>(sum), p.clamp.min), p.clamp.max);
        if (p.epilogue != nullptr) p.epilogue(&value, &value, 1);
        const std::size_t i = (static_cast<std::size_t>(oy) * out.w + ox) * out.c + o;
        e.value[i] = value;
        e.magnitude[i] = magnitude;
      }
    }
  }
  return e;
}

// The outputs of `net` farther from `want` than bound(want.magnitude[i]) after a forward of
// `x` on `threads` threads (the network's first forward runs on the calling thread, so it runs
// twice).
template <typename Bound>
std::size_t network_outputs_off(nhwc::Network& net, const std::vector<float>& x,
                                std::size_t threads, const PlainConv& want, Bound bound) {
  nhwc::set_engine_thread_limit(threads);
  std::copy(x.begin(), x.end(), net.input());
  net.run();
  net.run();
  std::size_t off = 0;
  for (std::size_t i = 0; i < want.value.size(); ++i) {
    if (!(std::fabs(net.output(0)[i] - want.value[i]) <= bound(want.magnitude[i]))) ++off;
  }
  return off;
}

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_CONV_KERNEL_CHECKS_H
