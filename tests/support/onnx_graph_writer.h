// Writes tiny ONNX models (protocol-buffer bytes) for tests: a graph of a few nodes with
// declared inputs, outputs and initializers, enough for cv::dnn to import and run.
#ifndef FRAMELENS_TESTS_UNIT_ONNX_GRAPH_WRITER_H
#define FRAMELENS_TESTS_UNIT_ONNX_GRAPH_WRITER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace framelens::testing {

// Protocol-buffer encoding of the few field kinds ONNX uses.
class ProtoWriter {
 public:
  ProtoWriter& varint(uint32_t field, uint64_t value) {
    key(field, 0);
    raw_varint(value);
    return *this;
  }
  ProtoWriter& bytes(uint32_t field, const std::string& data) {
    key(field, 2);
    raw_varint(data.size());
    out_ += data;
    return *this;
  }
  ProtoWriter& message(uint32_t field, const ProtoWriter& inner) {
    return bytes(field, inner.str());
  }
  ProtoWriter& packed_int64(uint32_t field, const std::vector<int64_t>& values) {
    ProtoWriter inner;
    for (int64_t v : values) inner.raw_varint(static_cast<uint64_t>(v));
    return bytes(field, inner.str());
  }
  ProtoWriter& packed_float(uint32_t field, const std::vector<float>& values) {
    std::string data(values.size() * sizeof(float), '\0');
    if (!values.empty()) std::memcpy(data.data(), values.data(), data.size());
    return bytes(field, data);
  }
  // Anything, for malformed encodings.
  ProtoWriter& raw(const std::string& data) {
    out_ += data;
    return *this;
  }
  const std::string& str() const { return out_; }

  void key(uint32_t field, int wire_type) {
    raw_varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type));
  }
  void raw_varint(uint64_t value) {
    while (value >= 0x80) {
      out_ += static_cast<char>((value & 0x7f) | 0x80);
      value >>= 7;
    }
    out_ += static_cast<char>(value);
  }

 private:
  std::string out_;
};

// One dimension: a size, or a symbolic name when `param` is not empty.
struct OnnxDim {
  int64_t value = 0;
  std::string param;
};

inline std::vector<OnnxDim> fixed_dims(const std::vector<int64_t>& sizes) {
  std::vector<OnnxDim> dims;
  for (int64_t s : sizes) dims.push_back({s, ""});
  return dims;
}

// ValueInfoProto of a tensor: name 1, type 2 { tensor_type 1 { elem_type 1, shape 2 } }.
inline ProtoWriter onnx_value_info(const std::string& name, const std::vector<OnnxDim>& dims,
                                   int elem_type = 1) {
  ProtoWriter shape;
  for (const OnnxDim& d : dims) {
    ProtoWriter dim;
    if (d.param.empty()) {
      dim.varint(1, static_cast<uint64_t>(d.value));
    } else {
      dim.bytes(2, d.param);
    }
    shape.message(1, dim);
  }
  ProtoWriter tensor;
  tensor.varint(1, static_cast<uint64_t>(elem_type)).message(2, shape);
  ProtoWriter type;
  type.message(1, tensor);
  ProtoWriter info;
  info.bytes(1, name).message(2, type);
  return info;
}

// TensorProto: dims 1, data_type 2, float_data 4, int64_data 7, name 8.
inline ProtoWriter onnx_int64_tensor(const std::string& name, const std::vector<int64_t>& values) {
  ProtoWriter t;
  t.packed_int64(1, {static_cast<int64_t>(values.size())}).varint(2, 7).packed_int64(7, values);
  t.bytes(8, name);
  return t;
}

inline ProtoWriter onnx_float_tensor(const std::string& name, const std::vector<int64_t>& dims,
                                     const std::vector<float>& values) {
  ProtoWriter t;
  t.packed_int64(1, dims).varint(2, 1).packed_float(4, values).bytes(8, name);
  return t;
}

// NodeProto: input 1, output 2, name 3, op_type 4.
inline ProtoWriter onnx_node(const std::string& op, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const std::string& name) {
  ProtoWriter node;
  for (const std::string& i : inputs) node.bytes(1, i);
  for (const std::string& o : outputs) node.bytes(2, o);
  node.bytes(3, name).bytes(4, op);
  return node;
}

// AttributeProto: name 1, f 2, i 3, s 4, floats 7, ints 8, type 20 (1 float, 2 int, 3 string,
// 6 floats, 7 ints).
inline ProtoWriter onnx_int_attr(const std::string& name, int64_t value) {
  ProtoWriter a;
  a.bytes(1, name).varint(3, static_cast<uint64_t>(value)).varint(20, 2);
  return a;
}
inline ProtoWriter onnx_ints_attr(const std::string& name, const std::vector<int64_t>& values) {
  ProtoWriter a;
  a.bytes(1, name).packed_int64(8, values).varint(20, 7);
  return a;
}
inline ProtoWriter onnx_float_attr(const std::string& name, float value) {
  ProtoWriter a;
  a.bytes(1, name);
  a.key(2, 5);
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::string raw(4, '\0');
  for (int k = 0; k < 4; ++k) raw[static_cast<std::size_t>(k)] = static_cast<char>(bits >> (8 * k));
  a.raw(raw).varint(20, 1);
  return a;
}
inline ProtoWriter onnx_string_attr(const std::string& name, const std::string& value) {
  ProtoWriter a;
  a.bytes(1, name).bytes(4, value).varint(20, 3);
  return a;
}

// A node with attributes (NodeProto attribute 5).
inline ProtoWriter onnx_node(const std::string& op, const std::vector<std::string>& inputs,
                             const std::vector<std::string>& outputs, const std::string& name,
                             const std::vector<ProtoWriter>& attributes) {
  ProtoWriter node = onnx_node(op, inputs, outputs, name);
  for (const ProtoWriter& a : attributes) node.message(5, a);
  return node;
}

struct OnnxGraphParts {
  std::vector<ProtoWriter> nodes;
  std::vector<ProtoWriter> initializers;
  std::vector<ProtoWriter> inputs;
  std::vector<ProtoWriter> outputs;
};

// ModelProto: ir_version 1, opset_import 8 { domain 1, version 2 }, graph 7 { node 1, name 2,
// initializer 5, input 11, output 12 }.
inline std::string onnx_model(const OnnxGraphParts& parts, int opset = 11) {
  ProtoWriter graph;
  for (const ProtoWriter& n : parts.nodes) graph.message(1, n);
  graph.bytes(2, "test_graph");
  for (const ProtoWriter& i : parts.initializers) graph.message(5, i);
  for (const ProtoWriter& i : parts.inputs) graph.message(11, i);
  for (const ProtoWriter& o : parts.outputs) graph.message(12, o);
  ProtoWriter opset_id;
  opset_id.bytes(1, "").varint(2, static_cast<uint64_t>(opset));
  ProtoWriter model;
  model.varint(1, 7).bytes(2, "framelens-tests").message(8, opset_id).message(7, graph);
  return model.str();
}

// input [1,3,h,w] -> Reshape to `shape` -> output, with the values scaled by `gain` on the way.
inline std::string onnx_reshape_model(int64_t h, int64_t w, const std::vector<int64_t>& shape,
                                      const std::vector<OnnxDim>& output_dims, float gain = 1.0f,
                                      const std::string& input = "images",
                                      const std::string& output = "outputs") {
  OnnxGraphParts parts;
  parts.initializers.push_back(onnx_float_tensor("gain", {1}, {gain}));
  parts.initializers.push_back(onnx_int64_tensor("shape", shape));
  parts.nodes.push_back(onnx_node("Mul", {input, "gain"}, {"scaled"}, "scale"));
  parts.nodes.push_back(onnx_node("Reshape", {"scaled", "shape"}, {output}, "reshape"));
  parts.inputs.push_back(onnx_value_info(input, fixed_dims({1, 3, h, w})));
  parts.outputs.push_back(onnx_value_info(output, output_dims));
  return onnx_model(parts);
}

// input -> Identity -> output.
inline std::string onnx_identity_model(const std::vector<OnnxDim>& dims,
                                       const std::string& input = "images",
                                       const std::string& output = "outputs") {
  OnnxGraphParts parts;
  parts.nodes.push_back(onnx_node("Identity", {input}, {output}, "identity"));
  parts.inputs.push_back(onnx_value_info(input, dims));
  parts.outputs.push_back(onnx_value_info(output, dims));
  return onnx_model(parts);
}

// input [1,3,h,w] scaled by 1 `layers` times in a row -> output: a valid graph whose layer
// buffers grow with the count.
inline std::string onnx_scaled_chain_model(int64_t h, int64_t w, int layers) {
  OnnxGraphParts parts;
  parts.initializers.push_back(onnx_float_tensor("gain", {1}, {1.0f}));
  std::string from = "images";
  for (int i = 0; i < layers; ++i) {
    const std::string to = i + 1 == layers ? "outputs" : "scaled" + std::to_string(i);
    parts.nodes.push_back(onnx_node("Mul", {from, "gain"}, {to}, "mul" + std::to_string(i)));
    from = to;
  }
  parts.inputs.push_back(onnx_value_info("images", fixed_dims({1, 3, h, w})));
  parts.outputs.push_back(onnx_value_info("outputs", fixed_dims({1, 3, h, w})));
  return onnx_model(parts);
}

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_UNIT_ONNX_GRAPH_WRITER_H
