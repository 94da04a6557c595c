// The ONNX signature reader follows the merge rules of the protocol-buffer encoding, as the
// readers that load the model do: a message field given twice merges, a repeated field appends
// and the last member of a oneof holds. Cases that fuzzing against a second reader turned up.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/onnx/onnx_shape.h"
#include "support/onnx_graph_writer.h"

namespace framelens {
namespace {

using testing::fixed_dims;
using testing::OnnxGraphParts;
using testing::ProtoWriter;

OnnxGraphSignature read(const std::string& bytes) {
  return read_onnx_signature(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

ProtoWriter shape_of(const std::vector<int64_t>& sizes) {
  ProtoWriter shape;
  for (int64_t s : sizes) {
    ProtoWriter dim;
    dim.varint(1, static_cast<uint64_t>(s));
    shape.message(1, dim);
  }
  return shape;
}

// A model whose one input is a ValueInfoProto with the given TypeProto.
std::string model_with_input_type(const ProtoWriter& type) {
  ProtoWriter info;
  info.bytes(1, "images").message(2, type);
  OnnxGraphParts parts;
  parts.inputs.push_back(info);
  parts.outputs.push_back(testing::onnx_value_info("out", fixed_dims({1})));
  return testing::onnx_model(parts);
}

TEST(OnnxShapeMergeTest, AShapeGivenTwiceAppendsItsDimensions) {
  ProtoWriter tensor;
  tensor.varint(1, 1).message(2, shape_of({1, 3})).message(2, shape_of({64, 96}));
  ProtoWriter type;
  type.message(1, tensor);
  const OnnxGraphSignature s = read(model_with_input_type(type));
  ASSERT_EQ(s.inputs.size(), 1u);
  EXPECT_EQ(s.inputs[0].dims, (std::vector<int64_t>{1, 3, 64, 96}));
  EXPECT_EQ(image_input_size(s, {640, 640}, "model"), cv::Size(96, 64));

  // The same through a type given twice, each with a tensor type of its own.
  ProtoWriter first_tensor, second_tensor;
  first_tensor.varint(1, 1).message(2, shape_of({1, 3, 32}));
  second_tensor.message(2, shape_of({48}));
  ProtoWriter first_type, second_type;
  first_type.message(1, first_tensor);
  second_type.message(1, second_tensor);
  ProtoWriter info;
  info.bytes(1, "images").message(2, first_type).message(2, second_type);
  OnnxGraphParts parts;
  parts.inputs.push_back(info);
  const OnnxGraphSignature twice = read(testing::onnx_model(parts));
  ASSERT_EQ(twice.inputs.size(), 1u);
  EXPECT_EQ(twice.inputs[0].elem_type, kOnnxFloat);
  EXPECT_EQ(twice.inputs[0].dims, (std::vector<int64_t>{1, 3, 32, 48}));
}

TEST(OnnxShapeMergeTest, AnotherKindOfTypeAfterTheTensorTypeReplacesIt) {
  ProtoWriter tensor;
  tensor.varint(1, 1).message(2, shape_of({1, 3, 64, 64}));
  for (uint32_t other_kind : {4u, 5u, 7u, 8u, 9u}) {
    ProtoWriter type;
    type.message(1, tensor).message(other_kind, ProtoWriter());
    const OnnxGraphSignature s = read(model_with_input_type(type));
    ASSERT_EQ(s.inputs.size(), 1u);
    EXPECT_FALSE(s.inputs[0].is_tensor) << other_kind;
    EXPECT_FALSE(s.inputs[0].has_shape) << other_kind;
    EXPECT_EQ(s.inputs[0].elem_type, 0) << other_kind;
    EXPECT_TRUE(s.inputs[0].dims.empty()) << other_kind;
    EXPECT_THROW(image_input_size(s, {640, 640}, "model"), std::runtime_error);
  }
  // The other way round the tensor type holds, and so does a denotation (6) after it.
  ProtoWriter sequence_first;
  sequence_first.message(4, ProtoWriter()).message(1, tensor).bytes(6, "IMAGE");
  const OnnxGraphSignature s = read(model_with_input_type(sequence_first));
  ASSERT_EQ(s.inputs.size(), 1u);
  EXPECT_TRUE(s.inputs[0].is_tensor);
  EXPECT_EQ(image_input_size(s, {640, 640}, "model"), cv::Size(64, 64));
}

TEST(OnnxShapeMergeTest, ASparseWeightKeepsItsNameWhenItsValuesComeTwice) {
  // SparseTensorProto { values = 1 { name = 8 }, values = 1 { dims = 1 } }: one tensor named "s".
  ProtoWriter named, unnamed;
  named.bytes(8, "s");
  unnamed.packed_int64(1, {1});
  ProtoWriter sparse;
  sparse.message(1, named).message(1, unnamed);
  ProtoWriter graph;
  graph.message(15, sparse);
  graph.message(11, testing::onnx_value_info("s", fixed_dims({4})));
  graph.message(11, testing::onnx_value_info("data", fixed_dims({1, 3, 16, 16})));
  ProtoWriter model;
  model.varint(1, 7).message(7, graph);
  const OnnxGraphSignature s = read(model.str());
  ASSERT_EQ(s.inputs.size(), 1u);
  EXPECT_EQ(s.inputs[0].name, "data");
}

}  // namespace
}  // namespace framelens
