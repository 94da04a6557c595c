/*
 * Builds a network as a list of tensors and a list of operations, and refuses a malformed
 * operation while the graph is being built. Each builder fills an Op and hands it to add, which
 * has infer check the inputs and parameters and work out the output shape before anything is
 * stored. A TensorId is an index into tensors_, shared by the input, the constants and the
 * results. The input must be added before the first operation; constants may come earlier, and
 * mark_output takes only results that already exist.
 */
#include "components/xnnpack/nhwc_graph.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace framelens {
namespace nhwc {
namespace {

// Being [[noreturn]], it can end a branch of infer that has no shape to return.
[[noreturn]] void refuse(const Op& op, const std::string& why) {
  throw std::runtime_error(std::string(op_name(op.kind)) +
                           (op.name.empty() ? std::string() : " '" + op.name + "'") + ": " + why);
}

// Bounds each side by itself; the product of the three is not limited here.
bool sane(const Shape& s) {
  return s.h > 0 && s.w > 0 && s.c > 0 && s.h <= kLargestSide && s.w <= kLargestSide &&
         s.c <= kLargestSide;
}

// Output size of a window of `kernel` (dilated extent) over `size` with the padding and stride.
int window_output(int size, int before, int after, int extent, int stride) {
  // The sum is taken in 64 bits, so large sides and paddings cannot overflow an int. Example: size
  // 320, padding 1 and 1, extent 3 and stride 2 give (322 - 3) / 2 + 1 = 160.
  const long long padded = static_cast<long long>(size) + before + after;
  // Without this test a window too large for its input could seem to fit, since division truncates
  // toward zero: padded 2, extent 3, stride 2 would give -1 / 2 + 1 = 1. Callers take 0 as the
  // sign to refuse.
  if (padded < extent) return 0;
  return static_cast<int>((padded - extent) / stride + 1);
}

// These limits also keep the dilated extent within an int: at most 1023 * 1024 + 1 = 1047553.
bool sane_window(int kernel, int stride, int dilation, int before, int after) {
  return kernel >= 1 && kernel <= 1024 && stride >= 1 && stride <= 1024 && dilation >= 1 &&
         dilation <= 1024 && before >= 0 && after >= 0 && before <= 4096 && after <= 4096;
}

// What every builder sets; each adds its kind's own parameters.
Op make_op(OpKind kind, std::vector<TensorId> inputs, std::string name) {
  Op op;
  op.kind = kind;
  op.inputs = std::move(inputs);
  op.name = std::move(name);
  return op;
}

}  // namespace

std::string describe(const Shape& s) {
  return std::to_string(s.h) + "x" + std::to_string(s.w) + "x" + std::to_string(s.c);
}

const char* op_name(OpKind kind) {
  switch (kind) {
    case OpKind::kConv:
      return "conv";
    case OpKind::kAdd:
      return "add";
    case OpKind::kMultiply:
      return "multiply";
    case OpKind::kSigmoid:
      return "sigmoid";
    case OpKind::kSilu:
      return "silu";
    case OpKind::kMaxPool:
      return "max pool";
    case OpKind::kAveragePool:
      return "average pool";
    case OpKind::kConcat:
      return "concat";
    case OpKind::kChannelSlice:
      return "channel slice";
    case OpKind::kUpsampleNearest:
      return "nearest upsample";
    case OpKind::kSpatialSlice:
      return "spatial slice";
    case OpKind::kExp:
      return "exp";
    case OpKind::kHost:
      return "host op";
    case OpKind::kConcatRows:
      return "row concat";
    case OpKind::kSpaceToDepth:
      return "space to depth";
  }
  // Reached only by a value outside the cases above, so that an error message can still be made
  // for it.
  return "op";
}

TensorId Graph::add_input(Shape shape) {
  // input_ stays negative until the input is added, which is also how add recognises a graph
  // without one.
  if (input_ >= 0) throw std::runtime_error("the network has one input");
  if (!sane(shape)) throw std::runtime_error("input shape " + describe(shape) + " out of range");
  tensors_.push_back({shape, {}});
  input_ = static_cast<TensorId>(tensors_.size() - 1);
  return input_;
}

TensorId Graph::add_constant(Shape shape, std::vector<float> values) {
  // The sides are tested first, so elements() is compared only for a shape with positive, bounded
  // sides.
  if (!sane(shape) || values.size() != shape.elements()) {
    throw std::runtime_error("constant of shape " + describe(shape) + " with " +
                             std::to_string(values.size()) + " values");
  }
  tensors_.push_back({shape, std::move(values)});
  return static_cast<TensorId>(tensors_.size() - 1);
}

void Graph::mark_output(TensorId id) {
  // The range tests come first because the later ones index tensors_ with the id. Constants and
  // the network input are refused, as no operation writes them.
  if (id < 0 || static_cast<std::size_t>(id) >= tensors_.size() || tensors_[id].is_constant() ||
      id == input_) {
    throw std::runtime_error("a network output must be an operation's result");
  }
  outputs_.push_back(id);
}

// Convolution weights and biases live in their operations rather than in tensors_, hence the two
// loops. Whatever a host kernel holds itself is not counted.
std::uint64_t Graph::constant_bytes() const {
  std::uint64_t bytes = 0;
  for (const Tensor& t : tensors_) bytes += t.constant.size() * sizeof(float);
  for (const Op& op : ops_) bytes += (op.conv.weights.size() + op.conv.bias.size()) * sizeof(float);
  return bytes;
}

const Tensor& Graph::checked(TensorId id, const Op& op) const {
  // An operation's own output is appended only after its inputs pass this check, so inputs can
  // name only earlier tensors. That rules out cycles and makes the order of ops_ a valid order of
  // execution.
  if (id < 0 || static_cast<std::size_t>(id) >= tensors_.size()) refuse(op, "unknown input");
  return tensors_[static_cast<std::size_t>(id)];
}

Shape Graph::infer(const Op& op) const {
  std::vector<Shape> in;
  // Every id is checked here, before any case reads a shape or looks an input up again.
  for (TensorId id : op.inputs) in.push_back(checked(id, op).shape);
  const auto arity = [&](std::size_t n) {
    if (in.size() != n) refuse(op, "takes " + std::to_string(n) + " input(s)");
  };
  switch (op.kind) {
    case OpKind::kConv: {
      arity(1);
      if (checked(op.inputs[0], op).is_constant()) refuse(op, "constant input");
      const ConvParams& p = op.conv;
      // The window is bounded before its sides enter the weight count and the output size below.
      if (!sane_window(p.kernel_h, p.stride_h, p.dilation_h, p.pad.top, p.pad.bottom) ||
          !sane_window(p.kernel_w, p.stride_w, p.dilation_w, p.pad.left, p.pad.right)) {
        refuse(op, "window out of range");
      }
      // groups < 1 must be tested first: it keeps the remainders after it from dividing by zero.
      if (p.groups < 1 || in[0].c % p.groups != 0 || p.out_channels < 1 ||
          p.out_channels % p.groups != 0 || p.out_channels > kLargestSide) {
        refuse(op, "groups do not divide the channels");
      }
      // Each output channel has kernel_h * kernel_w weights for each input channel of its group. A
      // 3 x 3 kernel from 16 to 32 channels needs 32 * 9 * 16 = 4608 in one group; 32 channels in
      // 32 groups need 32 * 9 * 1 = 288. The cast on the first factor carries the product out in
      // size_t.
      const std::size_t expected = static_cast<std::size_t>(p.out_channels) * p.kernel_h *
                                   p.kernel_w * static_cast<std::size_t>(in[0].c / p.groups);
      if (p.weights.size() != expected ||
          p.bias.size() != static_cast<std::size_t>(p.out_channels)) {
        refuse(op, "weights or bias of the wrong size");
      }
      // A dilated kernel covers (kernel - 1) * dilation + 1 rows or columns: 5 for a kernel of 3
      // with dilation 2.
      const Shape out{window_output(in[0].h, p.pad.top, p.pad.bottom,
                                    (p.kernel_h - 1) * p.dilation_h + 1, p.stride_h),
                      window_output(in[0].w, p.pad.left, p.pad.right,
                                    (p.kernel_w - 1) * p.dilation_w + 1, p.stride_w),
                      p.out_channels};
      if (out.h < 1 || out.w < 1) refuse(op, "window larger than its input " + describe(in[0]));
      return out;
    }
    case OpKind::kAdd:
    case OpKind::kMultiply: {
      arity(2);
      const Shape& b = in[1];
      // Only the second operand may be broadcast, as one value or one value per channel. The
      // result takes the first operand's shape, so a small operand has to be passed second; a
      // constant is accepted only there too.
      const bool broadcast = b.h == 1 && b.w == 1 && (b.c == 1 || b.c == in[0].c);
      if (b != in[0] && !broadcast) {
        refuse(op, "operands " + describe(in[0]) + " and " + describe(b) + " do not broadcast");
      }
      if (checked(op.inputs[0], op).is_constant()) refuse(op, "constant first operand");
      return in[0];
    }
    case OpKind::kSigmoid:
    case OpKind::kSilu:
    case OpKind::kExp:
      arity(1);
      return in[0];
    case OpKind::kMaxPool:
    case OpKind::kAveragePool: {
      arity(1);
      const PoolParams& p = op.pool;
      // Padding must be smaller than the kernel on every side, so that each window covers at least
      // one real input row and column instead of padding alone.
      if (!sane_window(p.kernel_h, p.stride_h, 1, p.pad.top, p.pad.bottom) ||
          !sane_window(p.kernel_w, p.stride_w, 1, p.pad.left, p.pad.right) ||
          p.pad.top >= p.kernel_h || p.pad.bottom >= p.kernel_h || p.pad.left >= p.kernel_w ||
          p.pad.right >= p.kernel_w) {
        refuse(op, "window out of range");
      }
      const Shape out{window_output(in[0].h, p.pad.top, p.pad.bottom, p.kernel_h, p.stride_h),
                      window_output(in[0].w, p.pad.left, p.pad.right, p.kernel_w, p.stride_w),
                      in[0].c};
      if (out.h < 1 || out.w < 1) refuse(op, "window larger than its input " + describe(in[0]));
      if (op.kind == OpKind::kMaxPool && p.kernel_h * p.kernel_w == 1 &&
          p.stride_h * p.stride_w > 1) {
        refuse(op, "1x1 window with a stride");  // XNNPACK has no such max pooling
      }
      return out;
    }
    case OpKind::kConcat: {
      if (in.empty()) refuse(op, "no inputs");
      Shape out = in[0];
      out.c = 0;
      for (const Shape& s : in) {
        if (s.h != in[0].h || s.w != in[0].w) refuse(op, "inputs of different sizes");
        out.c += s.c;
        // Tested after each addition, so the sum stops at the first input that passes the limit
        // instead of growing on in an int.
        if (out.c > kLargestSide) refuse(op, "too many channels");
      }
      return out;
    }
    case OpKind::kChannelSlice:
      arity(1);
      // The range is half open, [begin, end), and an empty one is refused: 0 to 8 takes the first
      // eight channels.
      if (op.channel_begin < 0 || op.channel_end > in[0].c || op.channel_begin >= op.channel_end) {
        refuse(op, "channels out of range");
      }
      return {in[0].h, in[0].w, op.channel_end - op.channel_begin};
    case OpKind::kUpsampleNearest:
      arity(1);
      // The products are formed in 64 bits for the comparison; once they pass, the int products in
      // the returned shape are within kLargestSide.
      if (op.factor_h < 1 || op.factor_w < 1 || op.factor_h > 64 || op.factor_w > 64 ||
          static_cast<long long>(in[0].h) * op.factor_h > kLargestSide ||
          static_cast<long long>(in[0].w) * op.factor_w > kLargestSide) {
        refuse(op, "factor out of range");
      }
      return {in[0].h * op.factor_h, in[0].w * op.factor_w, in[0].c};
    case OpKind::kSpatialSlice: {
      arity(1);
      const SpatialSliceParams& p = op.spatial;
      if (p.step_y < 1 || p.step_x < 1 || p.start_y < 0 || p.start_x < 0 || p.start_y >= in[0].h ||
          p.start_x >= in[0].w) {
        refuse(op, "rows or columns out of range");
      }
      // Rounds up, since the start row counts even when a full step does not follow it: 6 rows
      // from 0 in steps of 4 give (6 + 3) / 4 = 2, rows 0 and 4. The start lies inside the input,
      // so there is at least one.
      return {(in[0].h - p.start_y + p.step_y - 1) / p.step_y,
              (in[0].w - p.start_x + p.step_x - 1) / p.step_x, in[0].c};
    }
    case OpKind::kSpaceToDepth:
      arity(1);
      if (in[0].h % 2 != 0 || in[0].w % 2 != 0) refuse(op, "odd sides");
      // Dividing the limit avoids multiplying the channels by four before they are known to fit.
      if (in[0].c > kLargestSide / 4) refuse(op, "too many channels");
      return {in[0].h / 2, in[0].w / 2, 4 * in[0].c};
    case OpKind::kConcatRows: {
      if (in.empty()) refuse(op, "no inputs");
      // Each input is flattened to h * w rows of width 1, so inputs may differ in size but not in
      // channels: 80 x 80, 40 x 40 and 20 x 20 become 6400 + 1600 + 400 = 8400 rows.
      long long rows = 0;
      for (const Shape& s : in) {
        if (s.c != in[0].c) refuse(op, "inputs of different channels");
        rows += static_cast<long long>(s.h) * s.w;
      }
      if (rows > kLargestSide) refuse(op, "too many rows");
      return {static_cast<int>(rows), 1, in[0].c};
    }
    case OpKind::kHost: {
      if (!op.host) refuse(op, "no kernel");
      // The kernel works out its own output shape, so the result is bounded here like any other; a
      // missing kernel has to be refused before this call.
      const Shape out = op.host->output_shape(in);
      if (!sane(out)) refuse(op, "output shape " + describe(out) + " out of range");
      return out;
    }
  }
  refuse(op, "unknown operation");
}

TensorId Graph::add(Op op) {
  if (input_ < 0) throw std::runtime_error("the network input comes first");
  // Runs before tensors_ or ops_ change, so a refused operation leaves the graph as it was.
  const Shape out = infer(op);
  // Needed beyond infer's own checks: a padded window, for one, can give an output larger than its
  // input and past kLargestSide.
  if (!sane(out)) refuse(op, "output shape " + describe(out) + " out of range");
  tensors_.push_back({out, {}});
  op.output = static_cast<TensorId>(tensors_.size() - 1);
  ops_.push_back(std::move(op));
  // The id is read back from the stored operation because `op` has been moved from.
  return ops_.back().output;
}

TensorId Graph::conv(TensorId x, ConvParams params, std::string name) {
  Op op = make_op(OpKind::kConv, {x}, std::move(name));
  op.conv = std::move(params);
  return add(std::move(op));
}

// The clamp is only stored with the operation; it has no part in the shape check.
TensorId Graph::binary(OpKind kind, TensorId a, TensorId b, Clamp clamp, std::string name) {
  Op op = make_op(kind, {a, b}, std::move(name));
  op.clamp = clamp;
  return add(std::move(op));
}

TensorId Graph::unary(OpKind kind, TensorId x, std::string name) {
  return add(make_op(kind, {x}, std::move(name)));
}

TensorId Graph::pool(OpKind kind, TensorId x, PoolParams params, std::string name) {
  Op op = make_op(kind, {x}, std::move(name));
  op.pool = params;
  return add(std::move(op));
}

TensorId Graph::concat(std::vector<TensorId> inputs, std::string name) {
  return add(make_op(OpKind::kConcat, std::move(inputs), std::move(name)));
}

TensorId Graph::space_to_depth(TensorId x, std::string name) {
  Op op;
  op.kind = OpKind::kSpaceToDepth;
  op.inputs = {x};
  op.name = std::move(name);
  return add(std::move(op));
}

TensorId Graph::concat_rows(std::vector<TensorId> inputs, std::string name) {
  return add(make_op(OpKind::kConcatRows, std::move(inputs), std::move(name)));
}

TensorId Graph::channel_slice(TensorId x, int begin, int end, std::string name) {
  Op op = make_op(OpKind::kChannelSlice, {x}, std::move(name));
  op.channel_begin = begin;
  op.channel_end = end;
  return add(std::move(op));
}

TensorId Graph::upsample_nearest(TensorId x, int factor_h, int factor_w, std::string name) {
  Op op = make_op(OpKind::kUpsampleNearest, {x}, std::move(name));
  op.factor_h = factor_h;
  op.factor_w = factor_w;
  return add(std::move(op));
}

TensorId Graph::spatial_slice(TensorId x, SpatialSliceParams params, std::string name) {
  Op op = make_op(OpKind::kSpatialSlice, {x}, std::move(name));
  op.spatial = params;
  return add(std::move(op));
}

// The operation keeps a shared pointer to the const kernel, so the kernel lives at least as long
// as the graph holds the operation, and several graphs may share one.
TensorId Graph::host(std::shared_ptr<const HostOp> kernel, std::vector<TensorId> inputs,
                     std::string name) {
  Op op = make_op(OpKind::kHost, std::move(inputs), std::move(name));
  op.host = std::move(kernel);
  return add(std::move(op));
}

}  // namespace nhwc
}  // namespace framelens
