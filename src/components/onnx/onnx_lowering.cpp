/*
 * Turns an ONNX graph into the engine's channels-last graph, or throws OnnxNotMapped saying what
 * does not fit. Lowering::run() loads initializers as constants and adds the input,
 * plan_patterns() counts uses and finds SiLU pairs, and then nodes are lowered in file order.
 * values_ carries the results from node to node by name, each either a constant folded on the spot
 * or a tensor id with its ONNX dims and layout. Reshaping or transposing a tensor only relabels
 * it. The use counts must be complete before the first node, since fusing a Relu depends on them.
 */
#include "components/onnx/onnx_lowering.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "components/xnnpack/space_to_depth_fusion.h"

namespace framelens {
namespace {

using nhwc::OpKind;
using nhwc::Shape;
using nhwc::TensorId;

// How a runtime tensor's ONNX axes sit in the engine's channels-last tensor.
enum class Layout {
  kNchw,       // [1, C, H, W] as H x W x C
  kRowsFirst,  // [1, C, N] as rows x C (N = h * w of the engine tensor)
  kRowsLast,   // [1, N, C] as rows x C
};

// A value of the graph while it is lowered: a constant known now, or a tensor of the network.
struct Value {
  bool constant = false;
  std::vector<int64_t> dims;
  // Constants: their values, as floats or as integers.
  bool integer = false;
  std::vector<float> f;
  std::vector<int64_t> i;
  // Tensors.
  TensorId id = -1;
  Layout layout = Layout::kNchw;

  std::size_t elements() const {
    std::size_t n = 1;
    for (int64_t d : dims) n *= static_cast<std::size_t>(d);
    return n;
  }
  double at(std::size_t k) const { return integer ? static_cast<double>(i[k]) : f[k]; }
};

// Caps initializers and the shapes a Reshape may ask for at 2^28 elements.
constexpr int64_t kMostConstantElements = int64_t{1} << 28;

// Serves one run() call, which moves out_ away. Keeps a reference to the graph, which must outlive
// it.
class Lowering {
 public:
  Lowering(const OnnxGraph& g, cv::Size input) : onnx_(g), input_(input) {}
  LoweredOnnx run();

 private:
  // The text starts with the operator and node name, and run() lets it pass unchanged. As it does
  // not return, callers can use the checked value straight after.
  [[noreturn]] void refuse(const OnnxNode& n, const std::string& why) const {
    throw OnnxNotMapped(n.op_type + " node '" + n.name + "': " + why);
  }

  // An unknown attribute stops the lowering, since ignoring it could silently change the result.
  // Lists may name attributes that are harmless where the operation is accepted, such as
  // storage_order, which only orders the indices output that pool() refuses.
  void check_attributes(const OnnxNode& n, std::initializer_list<const char*> known) const {
    for (const OnnxAttribute& a : n.attributes) {
      bool ok = false;
      for (const char* k : known) ok = ok || a.name == k;
      if (!ok) refuse(n, "attribute '" + a.name + "' is not supported");
    }
  }

  int64_t int_attr(const OnnxNode& n, const char* name, int64_t fallback) const {
    const OnnxAttribute* a = n.attribute(name);
    return a ? a->i : fallback;
  }
  std::vector<int64_t> ints_attr(const OnnxNode& n, const char* name) const {
    const OnnxAttribute* a = n.attribute(name);
    return a ? a->ints : std::vector<int64_t>{};
  }
  std::string string_attr(const OnnxNode& n, const char* name, const char* fallback) const {
    const OnnxAttribute* a = n.attribute(name);
    return a ? a->s : std::string(fallback);
  }

  // Nodes are lowered in file order, so a name not yet in values_ means the graph is not sorted or
  // the name is unknown. The reference points into values_.
  const Value& value(const OnnxNode& n, std::size_t k) const {
    if (k >= n.inputs.size() || n.inputs[k].empty())
      refuse(n, "input " + std::to_string(k) + " missing");
    auto it = values_.find(n.inputs[k]);
    if (it == values_.end()) refuse(n, "input '" + n.inputs[k] + "' is not produced before it");
    return it->second;
  }
  bool has_input(const OnnxNode& n, std::size_t k) const {
    return k < n.inputs.size() && !n.inputs[k].empty();
  }
  const Value& constant(const OnnxNode& n, std::size_t k) const {
    const Value& v = value(n, k);
    if (!v.constant) refuse(n, "input " + std::to_string(k) + " must be a constant");
    return v;
  }
  std::vector<int64_t> constant_ints(const OnnxNode& n, std::size_t k) const {
    const Value& v = constant(n, k);
    if (v.integer) return v.i;
    std::vector<int64_t> out;
    for (float x : v.f) {
      // The negated test also catches NaN. 9.0e18 lies just under 2^63, about 9.22e18, from where
      // on the cast to int64_t is undefined.
      if (!(std::fabs(x) < 9.0e18f)) refuse(n, "an index out of range");
      out.push_back(static_cast<int64_t>(x));
    }
    return out;
  }
  const Value& tensor(const OnnxNode& n, std::size_t k) const {
    const Value& v = value(n, k);
    if (v.constant) refuse(n, "input " + std::to_string(k) + " must not be a constant");
    return v;
  }

  // Takes the value by copy, so a caller may pass a reference into values_ itself. Only the first
  // output is recorded; a named later one is refused even if nothing reads it, while empty names
  // pass.
  void set_output(const OnnxNode& n, Value v) {
    if (n.outputs.empty() || n.outputs[0].empty()) refuse(n, "no output");
    for (std::size_t k = 1; k < n.outputs.size(); ++k) {
      if (!n.outputs[k].empty()) refuse(n, "a second output is not supported");
    }
    values_[n.outputs[0]] = std::move(v);
  }
  Value tensor_value(TensorId id, Layout layout, std::vector<int64_t> dims) const {
    Value v;
    v.id = id;
    v.layout = layout;
    v.dims = std::move(dims);
    return v;
  }
  static Value int_constant(std::vector<int64_t> dims, std::vector<int64_t> values) {
    Value v;
    v.constant = true;
    v.integer = true;
    v.dims = std::move(dims);
    v.i = std::move(values);
    return v;
  }

  // Uses of a value by nodes and graph outputs.
  int uses(const std::string& name) const {
    auto it = use_count_.find(name);
    return it == use_count_.end() ? 0 : it->second;
  }
  const OnnxNode* only_consumer(const std::string& name) const {
    // A value read by one node that is also a graph output counts two uses and so has no only
    // consumer; one used only as a graph output passes this test but is absent from consumer_.
    if (uses(name) != 1) return nullptr;
    auto it = consumer_.find(name);
    return it == consumer_.end() ? nullptr : &onnx_.nodes[it->second];
  }
  // conv() and binary() ask this to fuse a following Relu as a clamp. A value that something else
  // reads, or that is a graph output, must keep its negative numbers, so it is not clamped.
  bool followed_by_relu(const OnnxNode& n) const {
    const OnnxNode* next = n.outputs.empty() ? nullptr : only_consumer(n.outputs[0]);
    return next != nullptr && next->op_type == "Relu" && next->domain.empty();
  }

  void plan_patterns();
  void lower(const OnnxNode& n);
  void conv(const OnnxNode& n);
  void binary(const OnnxNode& n);
  void pool(const OnnxNode& n, bool max);
  void resize(const OnnxNode& n);
  void concat(const OnnxNode& n);
  void slice(const OnnxNode& n);
  void reshape(const OnnxNode& n);
  void transpose(const OnnxNode& n);
  void fold(const OnnxNode& n);
  TensorId broadcast_operand(const OnnxNode& n, const Value& x, const Value& c, bool invert,
                             bool negate);

  const OnnxGraph& onnx_;
  cv::Size input_;
  LoweredOnnx out_;
  std::unordered_map<std::string, Value> values_;
  std::unordered_map<std::string, int> use_count_;
  std::unordered_map<std::string, std::size_t> consumer_;  // the last node reading a value
  std::set<std::size_t> silu_sigmoids_;                    // Sigmoid nodes folded into a SiLU
  std::map<std::size_t, std::string> silu_products_;       // Mul node -> the SiLU's input
};

Shape engine_shape(const std::vector<int64_t>& dims) {
  return {static_cast<int>(dims[2]), static_cast<int>(dims[3]), static_cast<int>(dims[1])};
}

// Runs once before lowering, since fusion needs to know of uses that lie further on in the graph.
// Counts first, then pairs each matching Mul with its Sigmoid.
void Lowering::plan_patterns() {
  for (std::size_t k = 0; k < onnx_.nodes.size(); ++k) {
    for (const std::string& in : onnx_.nodes[k].inputs) {
      if (in.empty()) continue;
      ++use_count_[in];
      consumer_[in] = k;
    }
  }
  for (const OnnxValueInfo& o : onnx_.signature.outputs) ++use_count_[o.name];
  // x * Sigmoid(x), the sigmoid read by nothing else: one SiLU.
  std::unordered_map<std::string, std::size_t> sigmoid_of_output;
  for (std::size_t k = 0; k < onnx_.nodes.size(); ++k) {
    const OnnxNode& n = onnx_.nodes[k];
    if (n.op_type == "Sigmoid" && n.domain.empty() && n.inputs.size() == 1 &&
        n.outputs.size() == 1) {
      sigmoid_of_output[n.outputs[0]] = k;
    }
  }
  for (std::size_t k = 0; k < onnx_.nodes.size(); ++k) {
    const OnnxNode& n = onnx_.nodes[k];
    if (n.op_type != "Mul" || !n.domain.empty() || n.inputs.size() != 2) continue;
    for (int side = 0; side < 2; ++side) {
      auto it = sigmoid_of_output.find(n.inputs[side]);
      if (it == sigmoid_of_output.end() || uses(n.inputs[side]) != 1) continue;
      const OnnxNode& s = onnx_.nodes[it->second];
      // The other operand must be the very value the sigmoid reads, and the sigmoid must come
      // first. run() skips that Sigmoid, so its output never enters values_; the single use
      // checked above makes sure no other node looks for it.
      if (s.inputs[0] != n.inputs[1 - side] || it->second > k) continue;
      silu_sigmoids_.insert(it->second);
      silu_products_[k] = s.inputs[0];
      break;
    }
  }
}

void Lowering::conv(const OnnxNode& n) {
  check_attributes(n, {"auto_pad", "dilations", "group", "kernel_shape", "pads", "strides"});
  const Value& x = tensor(n, 0);
  const Value& w = constant(n, 1);
  if (x.layout != Layout::kNchw) refuse(n, "input is not an image tensor");
  if (w.integer || w.dims.size() != 4) refuse(n, "weights are not a 4-D float tensor");
  // NOTSET takes the pads attribute and VALID means no padding; the SAME modes would need padding
  // worked out from the input size.
  const std::string auto_pad = string_attr(n, "auto_pad", "NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID")
    refuse(n, "auto_pad " + auto_pad + " is not supported");
  nhwc::ConvParams p;
  p.groups = static_cast<int>(int_attr(n, "group", 1));
  p.out_channels = static_cast<int>(w.dims[0]);
  const int64_t in_per_group = w.dims[1];
  p.kernel_h = static_cast<int>(w.dims[2]);
  p.kernel_w = static_cast<int>(w.dims[3]);
  const std::vector<int64_t> kernel = ints_attr(n, "kernel_shape");
  if (!kernel.empty() && (kernel.size() != 2 || kernel[0] != w.dims[2] || kernel[1] != w.dims[3])) {
    refuse(n, "kernel_shape differs from the weights");
  }
  const std::vector<int64_t> strides = ints_attr(n, "strides");
  const std::vector<int64_t> dilations = ints_attr(n, "dilations");
  const std::vector<int64_t> pads = ints_attr(n, "pads");
  if ((!strides.empty() && strides.size() != 2) || (!dilations.empty() && dilations.size() != 2) ||
      (!pads.empty() && pads.size() != 4)) {
    refuse(n, "strides, dilations or pads not of a 2-D convolution");
  }
  // The range is checked before narrowing, so no large int64_t wraps into a plausible int.
  const auto small = [&](int64_t v) {
    if (v < 0 || v > 4096) refuse(n, "stride, dilation or padding out of range");
    return static_cast<int>(v);
  };
  if (!strides.empty()) {
    p.stride_h = small(strides[0]);
    p.stride_w = small(strides[1]);
  }
  if (!dilations.empty()) {
    p.dilation_h = small(dilations[0]);
    p.dilation_w = small(dilations[1]);
  }
  // ONNX lists pads as top, left, bottom, right. Under VALID a pads attribute is not taken over.
  if (!pads.empty() && auto_pad == "NOTSET") {
    p.pad = {small(pads[0]), small(pads[1]), small(pads[2]), small(pads[3])};
  }
  const int64_t in_c = x.dims[1];
  // Each group sees its own share of the channels: a depthwise layer on 32 channels has 32 groups
  // and weights for 1 input each, 1 * 32 = 32.
  if (p.groups < 1 || in_per_group * p.groups != in_c)
    refuse(n, "weights do not fit the input's channels");
  const std::size_t ic = static_cast<std::size_t>(in_per_group);
  const std::size_t kh = static_cast<std::size_t>(p.kernel_h),
                    kw = static_cast<std::size_t>(p.kernel_w);
  // From ONNX order (output, input, y, x) to (output, y, x, input). With 4 inputs and a 3 x 3
  // kernel, output 1, input 2, y 0, x 1 moves from ((1 * 4 + 2) * 3 + 0) * 3 + 1 = 55 to ((1 * 3 +
  // 0) * 3 + 1) * 4 + 2 = 42.
  p.weights.resize(w.f.size());
  for (std::size_t o = 0; o < static_cast<std::size_t>(p.out_channels); ++o)
    for (std::size_t i = 0; i < ic; ++i)
      for (std::size_t y = 0; y < kh; ++y)
        for (std::size_t xx = 0; xx < kw; ++xx)
          p.weights[((o * kh + y) * kw + xx) * ic + i] = w.f[((o * ic + i) * kh + y) * kw + xx];
  p.bias.assign(static_cast<std::size_t>(p.out_channels), 0.0f);
  if (has_input(n, 2)) {
    const Value& b = constant(n, 2);
    if (b.integer || b.elements() != p.bias.size()) refuse(n, "bias does not fit the weights");
    p.bias = b.f;
  }
  if (followed_by_relu(n)) p.clamp = nhwc::Clamp::relu();
  const TensorId id = out_.graph.conv(x.id, std::move(p), n.name);
  // The output size is read back from the graph instead of being worked out again here; only its
  // axes are put back into ONNX order.
  const Shape s = out_.graph.tensor(id).shape;
  set_output(n, tensor_value(id, Layout::kNchw, {1, s.c, s.h, s.w}));
}

// The constant operand `c` of an elementwise op on tensor `x`, in the engine's layout: a scalar,
// one value per channel, or (rows and images alike) one value per element.
TensorId Lowering::broadcast_operand(const OnnxNode& n, const Value& x, const Value& c, bool invert,
                                     bool negate) {
  if (c.dims.size() > x.dims.size()) refuse(n, "constant of higher rank than its tensor");
  // The constant's values for every element of x, in x's ONNX order.
  const std::size_t rank = x.dims.size();
  // Shapes are aligned at their last axis, with ones in front: [64, 1, 1] against [1, 64, 80, 80]
  // becomes [1, 64, 1, 1].
  std::vector<int64_t> cd(rank, 1);
  for (std::size_t k = 0; k < c.dims.size(); ++k) cd[rank - c.dims.size() + k] = c.dims[k];
  for (std::size_t k = 0; k < rank; ++k) {
    if (cd[k] != 1 && cd[k] != x.dims[k]) refuse(n, "constant does not broadcast to its tensor");
  }
  // Folds an index into a flat offset, an axis of length 1 always reading its one value. With cd
  // [1, 3, 1, 1] the index {0, 2, 5, 7} gives offset 2. Sign and reciprocal are applied in double
  // and rounded to float once.
  const auto value_at = [&](const std::vector<int64_t>& index) {
    std::size_t offset = 0;
    for (std::size_t k = 0; k < rank; ++k) offset = offset * cd[k] + (cd[k] == 1 ? 0 : index[k]);
    double v = c.at(offset);
    if (negate) v = -v;
    if (invert) v = 1.0 / v;
    return static_cast<float>(v);
  };
  const Shape s = out_.graph.tensor(x.id).shape;
  // Which ONNX axis is the channel axis, and is the constant flat along every other?
  const std::size_t channel_axis = x.layout == Layout::kRowsLast ? 2 : 1;
  bool only_channels = true;
  bool scalar = true;
  for (std::size_t k = 0; k < rank; ++k) {
    if (cd[k] != 1) {
      scalar = false;
      if (k != channel_axis) only_channels = false;
    }
  }
  if (scalar) return out_.graph.add_constant({1, 1, 1}, {value_at(std::vector<int64_t>(rank, 0))});
  if (only_channels) {
    std::vector<float> v(static_cast<std::size_t>(s.c));
    std::vector<int64_t> index(rank, 0);
    for (int ch = 0; ch < s.c; ++ch) {
      index[channel_axis] = ch;
      v[static_cast<std::size_t>(ch)] = value_at(index);
    }
    return out_.graph.add_constant({1, 1, s.c}, std::move(v));
  }
  // A value per element, written in the engine's order.
  std::vector<float> v(s.elements());
  // The engine's h * w positions are numbered row by row; for the rows layouts that number is the
  // ONNX row itself. In an image 80 wide, r = 165 is y = 165 / 80 = 2, x = 165 % 80 = 5.
  const std::size_t rows = static_cast<std::size_t>(s.h) * s.w;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t ch = 0; ch < static_cast<std::size_t>(s.c); ++ch) {
      std::vector<int64_t> index;
      if (x.layout == Layout::kNchw) {
        index = {0, static_cast<int64_t>(ch), static_cast<int64_t>(r / s.w),
                 static_cast<int64_t>(r % s.w)};
      } else if (x.layout == Layout::kRowsFirst) {
        index = {0, static_cast<int64_t>(ch), static_cast<int64_t>(r)};
      } else {
        index = {0, static_cast<int64_t>(r), static_cast<int64_t>(ch)};
      }
      v[r * s.c + ch] = value_at(index);
    }
  }
  return out_.graph.add_constant(s, std::move(v));
}

// Sub and Div by a constant run as Add and Multiply: x - 3 becomes x + (-3), x / 4 becomes x *
// 0.25.
void Lowering::binary(const OnnxNode& n) {
  check_attributes(n, {});
  const Value& a = value(n, 0);
  const Value& b = value(n, 1);
  const bool add = n.op_type == "Add" || n.op_type == "Sub";
  const OpKind kind = add ? OpKind::kAdd : OpKind::kMultiply;
  const nhwc::Clamp clamp = followed_by_relu(n) && add ? nhwc::Clamp::relu() : nhwc::Clamp{};
  if (a.constant && b.constant) return fold(n);
  TensorId result = -1;
  const Value* x = &a;
  if (!a.constant && !b.constant) {
    // The rewriting only works on values known now, so a difference or quotient of two tensors has
    // no form here.
    if (n.op_type == "Sub" || n.op_type == "Div") refuse(n, "two tensors are not supported");
    // Dims alone do not tell: with N equal to C, [1, N, C] and [1, C, N] look the same while their
    // channels lie on different axes.
    if (a.dims != b.dims || a.layout != b.layout) refuse(n, "operands of different shapes");
    result = out_.graph.binary(kind, a.id, b.id, clamp, n.name);
  } else {
    // Add and Mul commute, so a constant first operand just changes sides; c - x and c / x do not.
    const bool swapped = a.constant;
    if (swapped && (n.op_type == "Sub" || n.op_type == "Div"))
      refuse(n, "a constant first operand");
    x = swapped ? &b : &a;
    const Value& c = swapped ? a : b;
    const TensorId k = broadcast_operand(n, *x, c, n.op_type == "Div", n.op_type == "Sub");
    result = out_.graph.binary(kind, x->id, k, clamp, n.name);
  }
  set_output(n, tensor_value(result, x->layout, x->dims));
}

// Lowers both poolings. Padding from the attributes is settled first, then ceil_mode is turned
// into more padding at the bottom and right.
void Lowering::pool(const OnnxNode& n, bool max) {
  if (max) {
    check_attributes(n, {"auto_pad", "ceil_mode", "dilations", "kernel_shape", "pads",
                         "storage_order", "strides"});
    for (int64_t d : ints_attr(n, "dilations")) {
      if (d != 1) refuse(n, "dilations other than 1 are not supported");
    }
    if (n.outputs.size() > 1 && !n.outputs[1].empty())
      refuse(n, "the indices output is not supported");
  } else {
    check_attributes(
        n, {"auto_pad", "ceil_mode", "count_include_pad", "kernel_shape", "pads", "strides"});
  }
  const Value& x = tensor(n, 0);
  if (x.layout != Layout::kNchw) refuse(n, "input is not an image tensor");
  const std::string auto_pad = string_attr(n, "auto_pad", "NOTSET");
  if (auto_pad != "NOTSET" && auto_pad != "VALID")
    refuse(n, "auto_pad " + auto_pad + " is not supported");
  const std::vector<int64_t> kernel = ints_attr(n, "kernel_shape");
  const std::vector<int64_t> strides = ints_attr(n, "strides");
  const std::vector<int64_t> pads = ints_attr(n, "pads");
  if (kernel.size() != 2 || (!strides.empty() && strides.size() != 2) ||
      (!pads.empty() && pads.size() != 4)) {
    refuse(n, "kernel_shape, strides or pads not of a 2-D pooling");
  }
  const auto small = [&](int64_t v, int64_t least) {
    if (v < least || v > 4096) refuse(n, "kernel, stride or padding out of range");
    return static_cast<int>(v);
  };
  nhwc::PoolParams p;
  p.kernel_h = small(kernel[0], 1);
  p.kernel_w = small(kernel[1], 1);
  if (!strides.empty()) {
    p.stride_h = small(strides[0], 1);
    p.stride_w = small(strides[1], 1);
  }
  if (!pads.empty() && auto_pad == "NOTSET") {
    p.pad = {small(pads[0], 0), small(pads[1], 0), small(pads[2], 0), small(pads[3], 0)};
  }
  const bool padded = p.pad.top || p.pad.left || p.pad.bottom || p.pad.right;
  // Without padding the flag changes nothing, so it is refused only when there is some.
  if (!max && int_attr(n, "count_include_pad", 0) != 0 && padded) {
    refuse(n, "count_include_pad with padding is not supported");
  }
  if (int_attr(n, "ceil_mode", 0) != 0) {
    // The last, partial window of ceil_mode becomes padding below and right, left out of the
    // average as ONNX leaves it out; a window that would start in the padding is dropped.
    const auto extra = [](int size, int before, int after, int k, int stride) {
      // Size 8, kernel 3, stride 2, no padding: span 5 gives out = (5 + 1) / 2 + 1 = 4, the last
      // window starts at 6 and ends at 9, so 1 is added. Size 5 with 1 after, kernel 2, stride 3:
      // the third window would start at 6, past 5, so two remain and nothing is added.
      const int span = size + before + after - k;
      if (span < 0) return 0;
      int out = (span + stride - 1) / stride + 1;
      if ((out - 1) * stride >= size + before) --out;
      return std::max(0, (out - 1) * stride + k - (size + before + after));
    };
    const Shape s = engine_shape(x.dims);
    p.pad.bottom += extra(s.h, p.pad.top, p.pad.bottom, p.kernel_h, p.stride_h);
    p.pad.right += extra(s.w, p.pad.left, p.pad.right, p.kernel_w, p.stride_w);
    // The check is repeated because ceil_mode may have added padding where the attributes had
    // none.
    if (!max && int_attr(n, "count_include_pad", 0) != 0 && (p.pad.bottom || p.pad.right)) {
      refuse(n, "count_include_pad with ceil_mode padding is not supported");
    }
  }
  const TensorId id =
      out_.graph.pool(max ? OpKind::kMaxPool : OpKind::kAveragePool, x.id, p, n.name);
  const Shape s = out_.graph.tensor(id).shape;
  set_output(n, tensor_value(id, Layout::kNchw, {1, s.c, s.h, s.w}));
}

// Accepts nearest upsampling by whole factors, given as scales or as output sizes. Attributes of
// other modes, such as cubic_coeff_a, are let through since they have no effect on nearest.
void Lowering::resize(const OnnxNode& n) {
  check_attributes(n, {"coordinate_transformation_mode", "cubic_coeff_a", "exclude_outside",
                       "extrapolation_value", "mode", "nearest_mode"});
  const Value& x = tensor(n, 0);
  if (x.layout != Layout::kNchw) refuse(n, "input is not an image tensor");
  const std::string mode = string_attr(n, "mode", "nearest");
  if (mode != "nearest") refuse(n, "mode '" + mode + "' is not supported");
  const std::string coords = string_attr(n, "coordinate_transformation_mode", "half_pixel");
  const std::string rounding = string_attr(n, "nearest_mode", "round_prefer_floor");
  // With an integer factor, asymmetric coordinates read input row floor(y / f) under either
  // rounding; other transformations shift the rows.
  if (coords != "asymmetric")
    refuse(n, "coordinate_transformation_mode '" + coords + "' is not supported");
  if (rounding != "floor" && rounding != "round_prefer_floor") {
    refuse(n, "nearest_mode '" + rounding + "' is not supported");
  }
  if (int_attr(n, "exclude_outside", 0) != 0) refuse(n, "exclude_outside is not supported");
  // Up to operator set 10 the inputs are X, scales; from 11 on they are X, roi, scales, sizes.
  const std::size_t scales_at = onnx_.default_opset <= 10 ? 1 : 2;
  double fh = 0, fw = 0;
  // A constant scales input with no elements, which a model may carry when it uses sizes, fails
  // the count of 4 and falls to the sizes branch.
  if (has_input(n, scales_at) && constant(n, scales_at).elements() == 4) {
    const Value& s = constant(n, scales_at);
    if (s.at(0) != 1.0 || s.at(1) != 1.0) refuse(n, "scales the batch or channels");
    fh = s.at(2);
    fw = s.at(3);
  } else if (scales_at == 2 && has_input(n, 3)) {
    const std::vector<int64_t> sizes = constant_ints(n, 3);
    if (sizes.size() != 4 || sizes[0] != 1 || sizes[1] != x.dims[1])
      refuse(n, "sizes change the batch or channels");
    // From 80 rows to 160 the factor is 160 / 80 = 2; 120 would give 1.5 and be refused below.
    fh = static_cast<double>(sizes[2]) / static_cast<double>(x.dims[2]);
    fw = static_cast<double>(sizes[3]) / static_cast<double>(x.dims[3]);
  } else {
    refuse(n, "neither scales nor sizes are given");
  }
  // NaN passes the range tests but not the last ones, as it differs from itself.
  if (fh < 1 || fw < 1 || fh > 64 || fw > 64 || fh != std::floor(fh) || fw != std::floor(fw)) {
    refuse(n, "only whole upsampling factors are supported");
  }
  const TensorId id =
      out_.graph.upsample_nearest(x.id, static_cast<int>(fh), static_cast<int>(fw), n.name);
  const Shape s = out_.graph.tensor(id).shape;
  set_output(n, tensor_value(id, Layout::kNchw, {1, s.c, s.h, s.w}));
}

void Lowering::concat(const OnnxNode& n) {
  check_attributes(n, {"axis"});
  bool all_constant = true;
  for (std::size_t k = 0; k < n.inputs.size(); ++k)
    all_constant = all_constant && value(n, k).constant;
  if (all_constant) return fold(n);
  const Value& first = tensor(n, 0);
  const int64_t rank = static_cast<int64_t>(first.dims.size());
  int64_t axis = int_attr(n, "axis", 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) refuse(n, "axis out of range");
  std::vector<TensorId> ids;
  std::vector<int64_t> dims = first.dims;
  // Starts at zero so that the loop sums every input's length, the first included.
  dims[static_cast<std::size_t>(axis)] = 0;
  for (std::size_t k = 0; k < n.inputs.size(); ++k) {
    const Value& v = tensor(n, k);
    if (v.layout != first.layout || v.dims.size() != first.dims.size())
      refuse(n, "inputs of different layouts");
    ids.push_back(v.id);
    dims[static_cast<std::size_t>(axis)] += v.dims[static_cast<std::size_t>(axis)];
  }
  // An ONNX axis means different engine axes by layout: axis 1 is channels for [1, C, N] but rows
  // for [1, N, C]. Axes of an image other than channels fall through to the refusal.
  const bool channels = (first.layout == Layout::kNchw && axis == 1) ||
                        (first.layout == Layout::kRowsFirst && axis == 1) ||
                        (first.layout == Layout::kRowsLast && axis == 2);
  const bool rows = (first.layout == Layout::kRowsFirst && axis == 2) ||
                    (first.layout == Layout::kRowsLast && axis == 1);
  TensorId id = -1;
  if (channels) {
    id = out_.graph.concat(ids, n.name);
  } else if (rows) {
    id = out_.graph.concat_rows(ids, n.name);
  } else {
    refuse(n, "concatenation along axis " + std::to_string(axis) + " is not supported");
  }
  set_output(n, tensor_value(id, first.layout, dims));
}

void Lowering::slice(const OnnxNode& n) {
  std::vector<int64_t> starts, ends, axes, steps;
  // starts, ends and axes were attributes before operator set 10 and are inputs since, with steps
  // added.
  if (onnx_.default_opset < 10) {
    check_attributes(n, {"axes", "ends", "starts"});
    starts = ints_attr(n, "starts");
    ends = ints_attr(n, "ends");
    axes = ints_attr(n, "axes");
  } else {
    check_attributes(n, {});
    starts = constant_ints(n, 1);
    ends = constant_ints(n, 2);
    if (has_input(n, 3)) axes = constant_ints(n, 3);
    if (has_input(n, 4)) steps = constant_ints(n, 4);
  }
  const Value& x = value(n, 0);
  const int64_t rank = static_cast<int64_t>(x.dims.size());
  if (axes.empty()) {
    for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<int64_t>(k));
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (starts.size() != ends.size() || axes.size() != starts.size() ||
      steps.size() != starts.size()) {
    refuse(n, "starts, ends, axes and steps of different lengths");
  }
  // Works axis by axis on v, so each axis cuts the result of the one before.
  Value v = x;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    int64_t axis = axes[k] < 0 ? axes[k] + rank : axes[k];
    if (axis < 0 || axis >= rank) refuse(n, "axis out of range");
    const int64_t dim = v.dims[static_cast<std::size_t>(axis)];
    const int64_t step = steps[k];
    if (step <= 0) refuse(n, "steps other than positive are not supported");
    // Negative positions count from the end, and the clamp absorbs oversized ends such as
    // INT64_MAX, which models use to mean the edge.
    int64_t start = starts[k] < 0 ? starts[k] + dim : starts[k];
    int64_t end = ends[k] < 0 ? ends[k] + dim : ends[k];
    start = std::clamp<int64_t>(start, 0, dim);
    end = std::clamp<int64_t>(end, 0, dim);
    if (end <= start) refuse(n, "an empty slice");
    // Rounds up: 1 to 640 in steps of 2 gives (640 - 1 - 1) / 2 + 1 = 320.
    const int64_t count = (end - start - 1) / step + 1;
    if (v.constant) {
      if (rank != 1) refuse(n, "slices of constants other than lists");
      Value r = v;
      r.f.clear();
      r.i.clear();
      for (int64_t i = 0; i < count; ++i) {
        const int64_t j = start + i * step;
        if (v.integer) {
          r.i.push_back(v.i[static_cast<std::size_t>(j)]);
        } else {
          r.f.push_back(v.f[static_cast<std::size_t>(j)]);
        }
      }
      r.dims = {count};
      v = std::move(r);
      continue;
    }
    const bool channel_axis = (v.layout == Layout::kNchw && axis == 1) ||
                              (v.layout == Layout::kRowsFirst && axis == 1) ||
                              (v.layout == Layout::kRowsLast && axis == 2);
    TensorId id = -1;
    // An axis kept whole adds no operation; if all are, the output shares the input's tensor id.
    if (start == 0 && end == dim && step == 1) continue;
    if (channel_axis && step == 1) {
      id = out_.graph.channel_slice(v.id, static_cast<int>(start), static_cast<int>(end), n.name);
    } else if (v.layout == Layout::kNchw && (axis == 2 || axis == 3)) {
      // The engine's strided slice runs to the edge: the ONNX slice must take as many.
      if ((dim - start - 1) / step + 1 != count) {
        // With dim 10, start 0 and step 2 the engine takes 5; an end of 6 asks for 3 and is
        // refused.
        refuse(n, "a spatial slice that stops before the edge");
      }
      nhwc::SpatialSliceParams p;
      if (axis == 2) {
        p.start_y = static_cast<int>(start);
        // Capped to fit an int; on an axis of up to 65536 a step that large yields one element
        // either way.
        p.step_y = static_cast<int>(std::min<int64_t>(step, 1 << 16));
      } else {
        p.start_x = static_cast<int>(start);
        p.step_x = static_cast<int>(std::min<int64_t>(step, 1 << 16));
      }
      id = out_.graph.spatial_slice(v.id, p, n.name);
    } else {
      refuse(n, "a slice along axis " + std::to_string(axis) + " is not supported");
    }
    v.id = id;
    v.dims[static_cast<std::size_t>(axis)] = count;
  }
  if (!v.constant && v.id == x.id && !x.constant) {
    // A slice that keeps everything is the same tensor.
  }
  set_output(n, std::move(v));
}

// Resolves 0 and -1 in the target shape, checks the element count, then either relabels the value
// or refuses; no operation is added.
void Lowering::reshape(const OnnxNode& n) {
  check_attributes(n, {"allowzero"});
  const Value& x = value(n, 0);
  std::vector<int64_t> shape = constant_ints(n, 1);
  int64_t known = 1;
  int inferred = -1;
  const std::size_t total = x.elements();
  for (std::size_t k = 0; k < shape.size(); ++k) {
    // By default 0 copies the input's dimension at the same place; with allowzero it is a true
    // zero, refused below.
    if (shape[k] == 0 && int_attr(n, "allowzero", 0) == 0) {
      if (k >= x.dims.size()) refuse(n, "a zero past the input's rank");
      shape[k] = x.dims[k];
    }
    if (shape[k] == -1) {
      if (inferred >= 0) refuse(n, "two inferred dimensions");
      inferred = static_cast<int>(k);
    } else if (shape[k] <= 0) {
      refuse(n, "a dimension below one");
    } else {
      // The factor is tested first, so the product is at most 2^28 * 2^28 = 2^56 and fits int64_t.
      if (shape[k] > kMostConstantElements || known * shape[k] > kMostConstantElements) {
        refuse(n, "a shape too large");
      }
      known *= shape[k];
    }
  }
  // known is at least 1 here, as smaller dimensions were refused. A remainder is caught below: 12
  // elements into [5, -1] gives 12 / 5 = 2, and 5 * 2 = 10 is not 12.
  if (inferred >= 0)
    shape[static_cast<std::size_t>(inferred)] = static_cast<int64_t>(total) / known;
  std::size_t product = 1;
  for (int64_t d : shape) product *= static_cast<std::size_t>(d);
  if (product != total) refuse(n, "the shape does not hold the input's elements");
  Value v = x;
  v.dims = shape;
  if (x.constant || shape == x.dims) return set_output(n, std::move(v));
  // [1, C, H, W] -> [1, C, H * W]: the image's pixels become rows, nothing moves.
  if (x.layout == Layout::kNchw && shape.size() == 3 && shape[0] == 1 && shape[1] == x.dims[1]) {
    // Position y * W + x in ONNX's flattened H * W is also the order of the engine's rows, so the
    // tensor id stays.
    v.layout = Layout::kRowsFirst;
    return set_output(n, std::move(v));
  }
  refuse(n, "only [1, C, H, W] to [1, C, H * W] is supported");
}

// Swapping the last two axes only changes which of them is called the channels; the data stays
// channels last.
void Lowering::transpose(const OnnxNode& n) {
  check_attributes(n, {"perm"});
  const Value& x = tensor(n, 0);
  const std::vector<int64_t> perm = ints_attr(n, "perm");
  Value v = x;
  if (x.dims.size() == 3 && perm == std::vector<int64_t>{0, 2, 1} && x.layout != Layout::kNchw) {
    v.layout = x.layout == Layout::kRowsFirst ? Layout::kRowsLast : Layout::kRowsFirst;
    v.dims = {x.dims[0], x.dims[2], x.dims[1]};
    return set_output(n, std::move(v));
  }
  refuse(n, "only [1, C, N] <-> [1, N, C] is supported");
}

// Operations on constants (shape chains): computed now.
void Lowering::fold(const OnnxNode& n) {
  const std::string& op = n.op_type;
  if (op == "Concat") {
    Value r;
    r.constant = true;
    r.integer = true;
    // The first pass decides the type: one float list makes the whole result float.
    for (std::size_t k = 0; k < n.inputs.size(); ++k) {
      const Value& v = constant(n, k);
      if (v.dims.size() != 1) refuse(n, "a concatenation of constants other than lists");
      if (!v.integer) r.integer = false;
    }
    for (std::size_t k = 0; k < n.inputs.size(); ++k) {
      const Value& v = constant(n, k);
      for (std::size_t j = 0; j < v.elements(); ++j) {
        if (r.integer) {
          r.i.push_back(v.i[j]);
        } else {
          r.f.push_back(static_cast<float>(v.at(j)));
        }
      }
    }
    r.dims = {static_cast<int64_t>(r.integer ? r.i.size() : r.f.size())};
    return set_output(n, std::move(r));
  }
  // Elementwise arithmetic of two constants with the same shape or a scalar.
  const Value& a = constant(n, 0);
  const Value& b = constant(n, 1);
  // Only the second operand may be a single value repeated over the first; the result takes the
  // first's dims.
  if (a.elements() != b.elements() && b.elements() != 1)
    refuse(n, "constants that do not broadcast");
  Value r = a;
  for (std::size_t j = 0; j < a.elements(); ++j) {
    const double x = a.at(j), y = b.at(b.elements() == 1 ? 0 : j);
    double z = op == "Add" ? x + y : op == "Sub" ? x - y : op == "Mul" ? x * y : 0;
    if (op == "Div") {
      if (y == 0) refuse(n, "a division by zero");
      // Two integers divide with truncation toward zero, 7 / 2 = 3 and -7 / 2 = -3; a float on
      // either side gives 3.5 for the first.
      z = a.integer && b.integer
              ? static_cast<double>(static_cast<int64_t>(x) / static_cast<int64_t>(y))
              : x / y;
    }
    if (r.integer && b.integer) {
      r.i[j] = static_cast<int64_t>(z);
    } else {
      // The first float result turns an integer r into zeros of full length, filled from here on.
      // a keeps its integers: [4, 8] * 0.5 writes 2, then 4.
      if (r.integer) {
        r.integer = false;
        r.f.assign(a.elements(), 0.0f);
      }
      r.f[j] = static_cast<float>(z);
    }
  }
  set_output(n, std::move(r));
}

// Dispatches on the operator name. Each branch must record its output with set_output() or throw,
// or later nodes fail to find it.
void Lowering::lower(const OnnxNode& n) {
  const std::string& op = n.op_type;
  if (!n.domain.empty() && n.domain != "ai.onnx")
    refuse(n, "operator domain '" + n.domain + "' is not supported");
  if (op == "Conv") return conv(n);
  if (op == "Relu") {
    check_attributes(n, {});
    const Value& x = tensor(n, 0);
    // Fused into the Conv or Add before it, whose only reader this is.
    const auto it = consumer_.find(n.inputs[0]);
    // Finds the node that made the input; a Relu after anything but a Conv or Add has no clamp to
    // rely on and is refused.
    bool fused = false;
    for (const OnnxNode& p : onnx_.nodes) {
      if (!p.outputs.empty() && p.outputs[0] == n.inputs[0]) {
        fused = (p.op_type == "Conv" || p.op_type == "Add") && uses(n.inputs[0]) == 1 &&
                it != consumer_.end();
        break;
      }
    }
    if (!fused) refuse(n, "a Relu that does not follow a Conv or Add of its own");
    // The output becomes a second name for the same tensor id; no operation is added.
    return set_output(n, x);
  }
  if (op == "Add" || op == "Mul" || op == "Sub" || op == "Div") return binary(n);
  if (op == "Sigmoid" || op == "Exp") {
    check_attributes(n, {});
    const Value& x = tensor(n, 0);
    const TensorId id =
        out_.graph.unary(op == "Exp" ? OpKind::kExp : OpKind::kSigmoid, x.id, n.name);
    return set_output(n, tensor_value(id, x.layout, x.dims));
  }
  if (op == "MaxPool" || op == "AveragePool") return pool(n, op == "MaxPool");
  if (op == "Resize") return resize(n);
  if (op == "Concat") return concat(n);
  if (op == "Slice") return slice(n);
  if (op == "Reshape") return reshape(n);
  if (op == "Transpose") return transpose(n);
  // The input size is fixed, so each shape is known now and the nodes that compute with it can be
  // folded.
  if (op == "Shape") {
    check_attributes(n, {});
    const Value& x = value(n, 0);
    return set_output(n, int_constant({static_cast<int64_t>(x.dims.size())}, x.dims));
  }
  if (op == "Identity") {
    check_attributes(n, {});
    return set_output(n, value(n, 0));
  }
  if (op == "Constant") {
    check_attributes(n, {"value"});
    const OnnxAttribute* a = n.attribute("value");
    if (a == nullptr || !a->t || !a->t->has_values())
      refuse(n, "a value that is not a float or integer tensor");
    Value v;
    v.constant = true;
    v.dims = a->t->dims;
    v.integer = a->t->data_type != kOnnxFloat;
    v.f = a->t->floats;
    v.i = a->t->ints;
    return set_output(n, std::move(v));
  }
  refuse(n, "the operation is not supported by the XNNPACK engine");
}

// The order matters: constants and the input must be in values_ and the uses counted before the
// first node is lowered. Outputs come last, in the order of the graph's signature.
LoweredOnnx Lowering::run() {
  if (onnx_.has_sparse_initializers) throw OnnxNotMapped("sparse initializers are not supported");
  if (onnx_.signature.inputs.size() != 1) throw OnnxNotMapped("the graph has more than one input");
  for (const OnnxTensor& t : onnx_.initializers) {
    // Checked for every initializer, whether or not a node reads it.
    if (!t.has_values()) {
      throw OnnxNotMapped("initializer '" + t.name +
                          "' is not a float or integer tensor held in the file");
    }
    if (static_cast<int64_t>(t.elements()) > kMostConstantElements) {
      throw OnnxNotMapped("initializer '" + t.name + "' is too large");
    }
    Value v;
    v.constant = true;
    v.dims = t.dims;
    v.integer = t.data_type != kOnnxFloat;
    v.f = t.floats;
    v.i = t.ints;
    values_[t.name] = std::move(v);
  }
  const std::string& input_name = onnx_.signature.inputs[0].name;
  const TensorId input = out_.graph.add_input({input_.height, input_.width, 3});
  // The image size comes from the caller, not from the dims the file declares. Written after the
  // initializers, so an initializer of the same name gives way.
  values_[input_name] = tensor_value(input, Layout::kNchw, {1, 3, input_.height, input_.width});
  plan_patterns();
  for (std::size_t k = 0; k < onnx_.nodes.size(); ++k) {
    const OnnxNode& n = onnx_.nodes[k];
    if (silu_sigmoids_.count(k)) continue;
    const auto silu = silu_products_.find(k);
    try {
      if (silu != silu_products_.end()) {
        // An input not yet produced makes at() throw, which ends as OnnxNotMapped below.
        const Value x = values_.at(silu->second);
        if (x.constant) refuse(n, "a SiLU of a constant");
        const TensorId id = out_.graph.unary(OpKind::kSilu, x.id, n.name);
        set_output(n, tensor_value(id, x.layout, x.dims));
        continue;
      }
      lower(n);
    } catch (const OnnxNotMapped&) {
      throw;
    } catch (const std::exception& e) {
      // The engine's own shape checks: the graph does not fit the operation as lowered.
      throw OnnxNotMapped(n.op_type + " node '" + n.name + "': " + e.what());
    }
  }
  // Collects tensor ids, as different output names may share one tensor after an Identity or a
  // Reshape.
  std::set<TensorId> seen;
  for (const OnnxValueInfo& o : onnx_.signature.outputs) {
    auto it = values_.find(o.name);
    if (it == values_.end()) throw OnnxNotMapped("output '" + o.name + "' is never produced");
    const Value& v = it->second;
    if (v.constant || v.id == input || !seen.insert(v.id).second) {
      throw OnnxNotMapped("output '" + o.name + "' is a constant, the input or another output");
    }
    out_.graph.mark_output(v.id);
    LoweredOutput lo;
    lo.name = o.name;
    for (int64_t d : v.dims) lo.dims.push_back(static_cast<int>(d));
    lo.layout = v.layout == Layout::kNchw       ? OnnxOutputLayout::kNchw
                : v.layout == Layout::kRowsLast ? OnnxOutputLayout::kRowsLast
                                                : OnnxOutputLayout::kRowsFirst;
    out_.outputs.push_back(std::move(lo));
  }
  return std::move(out_);
}

}  // namespace

LoweredOnnx lower_onnx(const OnnxGraph& graph, cv::Size input) {
  LoweredOnnx lowered = Lowering(graph, input).run();
  // Runs on the finished graph, after the outputs are marked; a pattern over several operations
  // cannot be matched while nodes are still being added one at a time.
  lowered.graph = nhwc::fuse_space_to_depth(lowered.graph);
  return lowered;
}

}  // namespace framelens
