// The activations of darknet layers that XNNPACK has no operator for, as loops over float
// arrays: mish (x * tanh(softplus(x))) and leaky (slope 0.1 below zero).
//
// Both run on AVX-512 when the CPU has it, mish otherwise on AVX2 with FMA when it has those,
// chosen at run time, and else on portable loops. Every mish computes OpenCV's form
// x * n / (n + 2) with n = e^x (e^x + 2), x for x >= 8, so that the results agree with
// cv::dnn's to float precision; every leaky gives the same floats.
#ifndef FRAMELENS_COMPONENTS_DARKNET_ACTIVATION_KERNELS_H
#define FRAMELENS_COMPONENTS_DARKNET_ACTIVATION_KERNELS_H

#include <cstddef>

#include "components/xnnpack/simd_dispatch.h"

namespace framelens {

// out[i] = mish(in[i]) for i < count; in and out may be the same array.
void mish(const float* in, float* out, std::size_t count);

// The implementations behind mish, for tests and benchmarks: the portable loop, and in builds
// for x86 the AVX2 and AVX-512 ones (run one only where cpu_simd_level() reaches its level).
void mish_portable(const float* in, float* out, std::size_t count);
const nhwc::FloatArrayKernels& mish_kernels();
const char* mish_implementation();

// out[i] = in[i] > 0 ? in[i] : 0.1f * in[i], darknet's leaky activation as cv::dnn computes it;
// in and out may be the same array.
void leaky(const float* in, float* out, std::size_t count);
// The implementations behind leaky: the portable loop, and in builds for x86 the AVX-512 one.
void leaky_portable(const float* in, float* out, std::size_t count);
const nhwc::FloatArrayKernels& leaky_kernels();

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_DARKNET_ACTIVATION_KERNELS_H
