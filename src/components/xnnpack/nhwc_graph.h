// The engine's network description: a graph of channels-last float operations with static
// shapes, built by a front end (the ONNX lowering, the darknet lowering) and run by the
// executor (nhwc_network.h). Every tensor is one image of height x width x channels (batch 1),
// channels innermost; a row list such as a detection head's [N, 85] is N x 1 x 85 (or any
// height x width with N rows in all: rows are the pixels in memory order).
//
// Nothing here depends on XNNPACK, so front ends and their tests build without it. Adding an
// operation appends to OpKind; existing kinds and fields keep their meaning.
#ifndef FRAMELENS_COMPONENTS_XNNPACK_NHWC_GRAPH_H
#define FRAMELENS_COMPONENTS_XNNPACK_NHWC_GRAPH_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace framelens {
namespace nhwc {

// Height, width and channels of one tensor.
struct Shape {
  int h = 0;
  int w = 0;
  int c = 0;

  std::size_t elements() const {
    return static_cast<std::size_t>(h) * static_cast<std::size_t>(w) * static_cast<std::size_t>(c);
  }
  bool operator==(const Shape& o) const { return h == o.h && w == o.w && c == o.c; }
  bool operator!=(const Shape& o) const { return !(*this == o); }
};

std::string describe(const Shape& s);  // "80x80x16"

using TensorId = int;

// The output clamp an operation applies, which is how Relu, Relu6 and the like are fused.
struct Clamp {
  float min = -std::numeric_limits<float>::infinity();
  float max = std::numeric_limits<float>::infinity();

  static Clamp relu() { return {0.0f, std::numeric_limits<float>::infinity()}; }
  bool none() const {
    return min == -std::numeric_limits<float>::infinity() &&
           max == std::numeric_limits<float>::infinity();
  }
};

// Padding of a window operation: rows above and below, columns left and right.
struct Padding {
  int top = 0;
  int left = 0;
  int bottom = 0;
  int right = 0;
};

// A 2-D convolution with its bias folded in. Weights are [out][kh][kw][in / groups] (OHWI);
// groups == input channels == output channels is a depthwise convolution.
struct ConvParams {
  int kernel_h = 1;
  int kernel_w = 1;
  int stride_h = 1;
  int stride_w = 1;
  int dilation_h = 1;
  int dilation_w = 1;
  Padding pad;
  int groups = 1;
  int out_channels = 0;
  std::vector<float> weights;
  std::vector<float> bias;  // out_channels values (zeros when the source has none)
  Clamp clamp;
  // An elementwise function applied in place to the output after the clamp (an activation
  // the engine has no operator for, such as mish): out[i] = f(in[i]), in == out allowed. The
  // executor applies it to each band of output rows while the band is still in cache.
  using Epilogue = void (*)(const float* in, float* out, std::size_t count);
  Epilogue epilogue = nullptr;
};

// Max or average pooling. Average pooling divides by the pixels inside the input (padding left
// out, as ONNX's count_include_pad = 0).
struct PoolParams {
  int kernel_h = 1;
  int kernel_w = 1;
  int stride_h = 1;
  int stride_w = 1;
  Padding pad;
};

// A strided choice of rows and columns: output (y, x) = input (start_y + y * step_y,
// start_x + x * step_x). The Focus slices of YOLOX-style stems are four of these.
struct SpatialSliceParams {
  int start_y = 0;
  int start_x = 0;
  int step_y = 1;
  int step_x = 1;
};

class HostOp;

enum class OpKind {
  kConv,             // inputs: x; ConvParams
  kAdd,              // inputs: a, b; b's shape equals a's or is 1x1xC or 1x1x1; clamp
  kMultiply,         // as kAdd
  kSigmoid,          // inputs: x
  kSilu,             // inputs: x; x * sigmoid(x)
  kMaxPool,          // inputs: x; PoolParams
  kAveragePool,      // inputs: x; PoolParams
  kConcat,           // inputs: x0, x1, ...; along the channels
  kChannelSlice,     // inputs: x; channels [channel_begin, channel_end)
  kUpsampleNearest,  // inputs: x; each pixel repeated factor_h x factor_w times
  kSpatialSlice,     // inputs: x; SpatialSliceParams
  kExp,              // inputs: x
  kHost,             // inputs: any; a HostOp of the front end (e.g. mish)
  kConcatRows,       // inputs: x0, x1, ... of the same channels; their pixels one after the
                     // other, as (sum of h * w) x 1 x c
  kSpaceToDepth,     // inputs: x of even sides; each 2 x 2 block's pixels (0, 0), (0, 1),
                     // (1, 0), (1, 1) (row, column) side by side along the channels:
                     // h / 2 x w / 2 x 4c
};

const char* op_name(OpKind kind);

struct Op {
  OpKind kind = OpKind::kConv;
  std::vector<TensorId> inputs;
  TensorId output = -1;
  std::string name;  // the source layer's name, for messages
  ConvParams conv;
  PoolParams pool;
  SpatialSliceParams spatial;
  Clamp clamp;  // kAdd, kMultiply
  int channel_begin = 0;
  int channel_end = 0;
  int factor_h = 1;
  int factor_w = 1;
  std::shared_ptr<const HostOp> host;
};

// An operation the executor runs on the host: a front end's own kernel. `run` may split its work
// with `parallel`, which calls task(i) for every i in [0, count) on the call's threads.
class HostOp {
 public:
  virtual ~HostOp() = default;
  virtual const char* name() const = 0;
  // Throws std::runtime_error when the inputs do not suit the operation.
  virtual Shape output_shape(const std::vector<Shape>& inputs) const = 0;
  struct Parallel {
    virtual ~Parallel() = default;
    virtual void run(std::size_t count, void (*task)(void* context, std::size_t i),
                     void* context) const = 0;
  };
  virtual void run(const std::vector<const float*>& inputs, const std::vector<Shape>& shapes,
                   float* output, const Parallel& parallel) const = 0;
};

struct Tensor {
  Shape shape;
  std::vector<float> constant;  // the values of a constant, shape.elements() of them
  bool is_constant() const { return !constant.empty(); }
};

// A whole network: one input, one or more outputs, the operations in an order where every
// input of an operation is the network input, a constant or an earlier operation's output.
class Graph {
 public:
  TensorId add_input(Shape shape);
  TensorId add_constant(Shape shape, std::vector<float> values);
  // Appends the operation, computes its output's shape (throws std::runtime_error naming the op
  // when its inputs do not fit it) and returns the output tensor.
  TensorId add(Op op);
  void mark_output(TensorId id);

  TensorId input() const { return input_; }
  const std::vector<TensorId>& outputs() const { return outputs_; }
  const std::vector<Op>& ops() const { return ops_; }
  const Tensor& tensor(TensorId id) const { return tensors_.at(static_cast<std::size_t>(id)); }
  std::size_t tensor_count() const { return tensors_.size(); }
  // Bytes of constants (weights, biases, broadcast operands).
  std::uint64_t constant_bytes() const;

  // Conv builders for the usual cases.
  TensorId conv(TensorId x, ConvParams params, std::string name = {});
  TensorId binary(OpKind kind, TensorId a, TensorId b, Clamp clamp = {}, std::string name = {});
  TensorId unary(OpKind kind, TensorId x, std::string name = {});
  TensorId pool(OpKind kind, TensorId x, PoolParams params, std::string name = {});
  TensorId concat(std::vector<TensorId> inputs, std::string name = {});
  TensorId concat_rows(std::vector<TensorId> inputs, std::string name = {});
  TensorId channel_slice(TensorId x, int begin, int end, std::string name = {});
  TensorId upsample_nearest(TensorId x, int factor_h, int factor_w, std::string name = {});
  TensorId spatial_slice(TensorId x, SpatialSliceParams params, std::string name = {});
  TensorId space_to_depth(TensorId x, std::string name = {});
  TensorId host(std::shared_ptr<const HostOp> op, std::vector<TensorId> inputs,
                std::string name = {});

 private:
  Shape infer(const Op& op) const;
  const Tensor& checked(TensorId id, const Op& op) const;

  std::vector<Tensor> tensors_;
  std::vector<Op> ops_;
  TensorId input_ = -1;
  std::vector<TensorId> outputs_;
};

// Largest side and channel count of any tensor; keeps every size product inside 64 bits.
constexpr int kLargestSide = 1 << 16;

}  // namespace nhwc
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_XNNPACK_NHWC_GRAPH_H
