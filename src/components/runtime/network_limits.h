// Bounds on what a model file may ask of the process before its network is built.
//
// Models load under the registry lock and every camera shares the process's memory, so a file
// that declares an absurd input (a cfg with width=100000, an ONNX input of 8192 x 8192) must fail
// as a load failure instead of taking gigabytes or seconds of every camera's time. The real
// models stay far inside: YOLOv4 at 608 x 608, SCRFD at 640, YOLOv6 at 640.
#ifndef FRAMELENS_COMPONENTS_RUNTIME_NETWORK_LIMITS_H
#define FRAMELENS_COMPONENTS_RUNTIME_NETWORK_LIMITS_H

#include <cstdint>

namespace framelens {

// Largest network input side (width or height), in pixels, for every model format.
constexpr int kLargestInputSide = 4096;

// Most bytes of layer buffers cv::dnn may plan for one forward of an ONNX network (its own
// count, every layer's outputs and internal buffers without reuse: SCRFD at 640 plans 131 MiB,
// the 416 parking model 128 MiB). The network's first forward runs at load, under the registry
// lock, so the bound also keeps that forward to a few seconds on two cores.
constexpr std::uint64_t kMostOnnxActivationBytes = std::uint64_t{2} << 30;

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_RUNTIME_NETWORK_LIMITS_H
