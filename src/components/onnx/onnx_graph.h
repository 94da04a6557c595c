// The whole graph of an ONNX model file: its nodes with their attributes and the initializers
// with their values, read without a protocol-buffer library (the same bounded wire reader as the
// signature, components/onnx/onnx_wire.h). Any input, however damaged, yields a graph or a
// std::runtime_error; no size in the file is trusted before the bytes that hold it are there.
#ifndef FRAMELENS_COMPONENTS_ONNX_GRAPH_H
#define FRAMELENS_COMPONENTS_ONNX_GRAPH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/onnx/onnx_shape.h"

namespace framelens {

// ONNX TensorProto data types the reader decodes.
constexpr int kOnnxInt32 = 6;
constexpr int kOnnxInt64 = 7;

struct OnnxTensor {
  std::string name;
  int data_type = 0;
  std::vector<int64_t> dims;
  std::vector<float> floats;  // data_type float
  std::vector<int64_t> ints;  // data_type int64 or int32
  bool external = false;      // the values live in another file (not supported)

  // Elements the dimensions declare (1 for a scalar).
  std::size_t elements() const;
  // The values were decoded: a float or integer tensor whose value count matches its dims.
  bool has_values() const;
};

struct OnnxAttribute {
  std::string name;
  int type = 0;  // AttributeProto.type: 1 float, 2 int, 3 string, 4 tensor, 6 floats, 7 ints, ...
  float f = 0.0f;
  int64_t i = 0;
  std::string s;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::shared_ptr<OnnxTensor> t;
  bool has_subgraph = false;  // a graph attribute (If, Loop, Scan bodies), not read further
};

struct OnnxNode {
  std::string op_type;
  std::string domain;
  std::string name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<OnnxAttribute> attributes;

  const OnnxAttribute* attribute(const std::string& attribute_name) const;
};

struct OnnxGraph {
  OnnxGraphSignature signature;
  std::vector<OnnxNode> nodes;
  std::vector<OnnxTensor> initializers;
  int64_t default_opset = 0;  // the version of the default ("" or "ai.onnx") operator set
  bool has_sparse_initializers = false;
};

// Reads the main graph of a serialised ModelProto. Throws std::runtime_error when the bytes are
// not a well-formed model with a graph, or a tensor's values do not match its dimensions.
OnnxGraph read_onnx_graph(const unsigned char* data, std::size_t size);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_ONNX_GRAPH_H
