#include "components/darknet/darknet_graph.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "components/darknet/activation_kernels.h"
#include "components/darknet/darknet_weights.h"
#include "platform/parallel.h"

namespace framelens {

namespace {

using nhwc::HostOp;
using nhwc::Shape;
using nhwc::TensorId;

// Elements per task of an elementwise host loop: large enough that a task costs more than its
// hand-over, small enough to spread a 608 x 608 x 32 map over every thread.
constexpr std::size_t kChunk = 16384;

// An activation of the same shape as its input, run in chunks on the forward's threads. The
// thread pool hands the tasks over through synchronisation ThreadSanitizer cannot see, so the
// hand-over and the join are declared to it as for OpenCV's (platform/parallel.h).
class ElementwiseOp final : public HostOp {
 public:
  using Kernel = void (*)(const float*, float*, std::size_t);
  ElementwiseOp(const char* name, Kernel kernel) : name_(name), kernel_(kernel) {}

  const char* name() const override { return name_; }
  Shape output_shape(const std::vector<Shape>& inputs) const override {
    if (inputs.size() != 1) throw std::runtime_error(std::string(name_) + " takes one input");
    return inputs[0];
  }
  void run(const std::vector<const float*>& inputs, const std::vector<Shape>& shapes, float* output,
           const Parallel& parallel) const override {
    struct Work {
      Kernel kernel;
      const float* in;
      float* out;
      std::size_t count;
    } work{kernel_, inputs[0], output, shapes[0].elements()};
    parallel.run((work.count + kChunk - 1) / kChunk,
                 [](void* context, std::size_t i) {
                   const Work& w = *static_cast<const Work*>(context);
                   const std::size_t begin = i * kChunk;
                   w.kernel(w.in + begin, w.out + begin, std::min(kChunk, w.count - begin));
                 },
                 &work);
  }

 private:
  const char* name_;
  Kernel kernel_;
};

// A [yolo] layer: the head map into the decoder's rows (yolo_head.h), cells in parallel by image
// row, then the suppression inside the head on the calling thread.
class YoloHeadOp final : public HostOp {
 public:
  explicit YoloHeadOp(YoloHeadParams params) : params_(std::move(params)) {}

  const char* name() const override { return "yolo"; }
  Shape output_shape(const std::vector<Shape>& inputs) const override {
    if (inputs.size() != 1 || inputs[0].c != params_.anchor_count() * params_.row_length()) {
      throw std::runtime_error("a [yolo] head reads anchors x (5 + classes) channels");
    }
    check_yolo_head(inputs[0].h, inputs[0].w, params_);
    return inputs[0];
  }
  void run(const std::vector<const float*>& inputs, const std::vector<Shape>& shapes, float* output,
           const Parallel& parallel) const override {
    struct Work {
      const YoloHeadParams* params;
      const float* in;
      float* out;
      Shape shape;
    } work{&params_, inputs[0], output, shapes[0]};
    parallel_detail::release();
    parallel.run(
        static_cast<std::size_t>(work.shape.h),
        [](void* context, std::size_t y) {
          parallel_detail::acquire();
          const Work& w = *static_cast<const Work*>(context);
          transform_yolo_cells(w.in, w.out, static_cast<int>(y), w.shape.h, w.shape.w, *w.params);
          parallel_detail::release();
        },
        &work);
    parallel_detail::acquire();
    if (params_.nms_threshold > 0.0f) {
      YoloHeadScratch scratch;
      suppress_in_yolo_head(output, work.shape.h, work.shape.w, params_, scratch);
    }
  }

 private:
  YoloHeadParams params_;
};

// The activation after a step; relu is fused into a convolution's clamp by the caller.
TensorId activate(nhwc::Graph& graph, TensorId x, DarknetActivation activation,
                  const std::string& name) {
  static const auto mish_op = std::make_shared<ElementwiseOp>("mish", &mish);
  static const auto leaky_op = std::make_shared<ElementwiseOp>("leaky", &leaky);
  switch (activation) {
    case DarknetActivation::kLinear:
      return x;
    case DarknetActivation::kRelu:
      throw std::logic_error("relu is fused into the step before it");
    case DarknetActivation::kLogistic:
      return graph.unary(nhwc::OpKind::kSigmoid, x, name + " logistic");
    case DarknetActivation::kLeaky:
      return graph.host(leaky_op, {x}, name + " leaky");
    case DarknetActivation::kMish:
      return graph.host(mish_op, {x}, name + " mish");
  }
  return x;
}

}  // namespace

DarknetGraph build_darknet_graph(const DarknetLowering& lowering, const DarknetNetwork& plan,
                                 const float* parameters) {
  if (!lowering.mapped())
    throw std::runtime_error("darknet network does not map: " + lowering.refusal);
  DarknetGraph result;
  nhwc::Graph& graph = result.graph;
  const TensorId input = graph.add_input({plan.height, plan.width, plan.channels});
  std::vector<TensorId> outputs;  // per darknet layer
  auto tensor = [&](int layer) {
    return layer < 0 ? input : outputs[static_cast<std::size_t>(layer)];
  };
  std::vector<TensorId> heads;
  for (const DarknetStep& step : lowering.steps) {
    const std::string name = "layer " + std::to_string(step.layer);
    TensorId out = -1;
    switch (step.kind) {
      case DarknetStep::Kind::kConv: {
        const int in_per_group = step.in_channels / step.groups;
        FoldedConv folded = fold_darknet_conv(parameters + step.parameters_at, step.filters,
                                              in_per_group, step.size, step.batch_normalize);
        nhwc::ConvParams conv;
        conv.kernel_h = conv.kernel_w = step.size;
        conv.stride_h = conv.stride_w = step.stride;
        conv.pad = {step.padding, step.padding, step.padding, step.padding};
        conv.groups = step.groups;
        conv.out_channels = step.filters;
        conv.weights = std::move(folded.weights);
        conv.bias = std::move(folded.bias);
        // Relu is the convolution's clamp; mish and leaky run on its output in place, band by
        // band while it is in cache, instead of as steps over a map of their own.
        const DarknetActivation activation = step.activation;
        if (activation == DarknetActivation::kRelu) conv.clamp = nhwc::Clamp::relu();
        if (activation == DarknetActivation::kMish) conv.epilogue = &mish;
        if (activation == DarknetActivation::kLeaky) conv.epilogue = &leaky;
        out = graph.conv(tensor(step.from[0]), std::move(conv), name);
        if (activation == DarknetActivation::kLinear ||
            activation == DarknetActivation::kLogistic) {
          out = activate(graph, out, activation, name);
        }
        break;
      }
      case DarknetStep::Kind::kMaxPool: {
        nhwc::PoolParams pool;
        pool.kernel_h = pool.kernel_w = step.size;
        pool.stride_h = pool.stride_w = step.stride;
        pool.pad = {step.pad_before, step.pad_before, step.pad_after, step.pad_after};
        out = graph.pool(nhwc::OpKind::kMaxPool, tensor(step.from[0]), pool, name);
        break;
      }
      case DarknetStep::Kind::kConcat: {
        std::vector<TensorId> parts;
        for (int from : step.from) parts.push_back(tensor(from));
        out = graph.concat(std::move(parts), name);
        break;
      }
      case DarknetStep::Kind::kChannelSlice:
        out = graph.channel_slice(tensor(step.from[0]), step.channel_begin, step.channel_end, name);
        break;
      case DarknetStep::Kind::kShortcut: {
        const nhwc::Clamp clamp =
            step.activation == DarknetActivation::kRelu ? nhwc::Clamp::relu() : nhwc::Clamp();
        out = graph.binary(nhwc::OpKind::kAdd, tensor(step.from[0]), tensor(step.from[1]), clamp,
                           name);
        if (step.activation != DarknetActivation::kRelu) {
          out = activate(graph, out, step.activation, name);
        }
        break;
      }
      case DarknetStep::Kind::kUpsample:
        out = step.factor == 1
                  ? tensor(step.from[0])
                  : graph.upsample_nearest(tensor(step.from[0]), step.factor, step.factor, name);
        break;
      case DarknetStep::Kind::kIdentity:
        out = tensor(step.from[0]);
        break;
      case DarknetStep::Kind::kYolo:
        out = graph.host(std::make_shared<YoloHeadOp>(step.yolo), {tensor(step.from[0])}, name);
        heads.push_back(out);
        result.heads.push_back(step.yolo);
        break;
    }
    const Shape shape = graph.tensor(out).shape;
    if (shape != Shape{step.out_height, step.out_width, step.out_channels}) {
      throw std::runtime_error(name + ": the engine's shape " + nhwc::describe(shape) +
                               " is not the plan's");
    }
    outputs.push_back(out);
  }
  for (TensorId head : heads) graph.mark_output(head);
  return result;
}

}  // namespace framelens
