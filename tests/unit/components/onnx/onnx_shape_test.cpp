// The ONNX signature reader: declared inputs and outputs, the image input size, the merge rules
// of fields given twice, and damaged bytes of every kind turned into clean errors.
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "components/onnx/onnx_shape.h"
#include "support/onnx_graph_writer.h"

namespace framelens {
namespace {

using testing::fixed_dims;
using testing::OnnxDim;
using testing::OnnxGraphParts;
using testing::ProtoWriter;

OnnxGraphSignature read(const std::string& bytes) {
  return read_onnx_signature(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string model_with_input(const std::vector<OnnxDim>& dims, int elem_type = 1) {
  OnnxGraphParts parts;
  parts.nodes.push_back(testing::onnx_node("Identity", {"images"}, {"outputs"}, "id"));
  parts.inputs.push_back(testing::onnx_value_info("images", dims, elem_type));
  parts.outputs.push_back(testing::onnx_value_info("outputs", dims, elem_type));
  return testing::onnx_model(parts);
}

TEST(OnnxShapeTest, ReadsInputsAndOutputsWithTheirShapes) {
  const std::string bytes =
      testing::onnx_reshape_model(416, 416, {1, -1, 85}, {{1, ""}, {0, "boxes"}, {85, ""}});
  const OnnxGraphSignature s = read(bytes);
  ASSERT_EQ(s.inputs.size(), 1u);
  EXPECT_EQ(s.inputs[0].name, "images");
  EXPECT_TRUE(s.inputs[0].is_tensor);
  EXPECT_TRUE(s.inputs[0].has_shape);
  EXPECT_EQ(s.inputs[0].elem_type, kOnnxFloat);
  EXPECT_EQ(s.inputs[0].dims, (std::vector<int64_t>{1, 3, 416, 416}));
  ASSERT_EQ(s.outputs.size(), 1u);
  EXPECT_EQ(s.outputs[0].name, "outputs");
  EXPECT_EQ(s.outputs[0].dims, (std::vector<int64_t>{1, -1, 85}));
}

TEST(OnnxShapeTest, LeavesOutInitializersListedAsInputs) {
  // Files of older IR versions declare every weight among the graph inputs too.
  OnnxGraphParts parts;
  parts.initializers.push_back(testing::onnx_float_tensor("weight", {1}, {2.0f}));
  parts.nodes.push_back(testing::onnx_node("Mul", {"data", "weight"}, {"out"}, "mul"));
  parts.inputs.push_back(testing::onnx_value_info("weight", fixed_dims({1})));
  parts.inputs.push_back(testing::onnx_value_info("data", fixed_dims({1, 3, 32, 48})));
  parts.outputs.push_back(testing::onnx_value_info("out", fixed_dims({1, 3, 32, 48})));
  const OnnxGraphSignature s = read(testing::onnx_model(parts));
  ASSERT_EQ(s.inputs.size(), 1u);
  EXPECT_EQ(s.inputs[0].name, "data");
  EXPECT_EQ(image_input_size(s, {640, 640}, "model"), cv::Size(48, 32));
}

TEST(OnnxShapeTest, SkipsUnknownFieldsOfEveryWireType) {
  // A graph field wrapped in unknown fields of each wire type, before and after.
  ProtoWriter noise;
  noise.varint(99, 123456789);
  noise.key(98, 1);
  noise.raw(std::string(8, '\x01'));
  noise.bytes(97, "ignored");
  noise.key(96, 5);
  noise.raw(std::string(4, '\x02'));
  const std::string model =
      noise.str() + model_with_input(fixed_dims({1, 3, 64, 96})) + noise.str();
  EXPECT_EQ(image_input_size(read(model), {640, 640}, "model"), cv::Size(96, 64));
}

TEST(OnnxShapeTest, InputSizeFromTheFileOrTheFallback) {
  EXPECT_EQ(
      image_input_size(read(model_with_input(fixed_dims({1, 3, 416, 416}))), {640, 640}, "model"),
      cv::Size(416, 416));
  EXPECT_EQ(
      image_input_size(read(model_with_input(fixed_dims({1, 3, 320, 640}))), {640, 640}, "model"),
      cv::Size(640, 320));
  const std::vector<OnnxDim> symbolic{{0, "batch"}, {3, ""}, {0, "height"}, {0, "width"}};
  EXPECT_EQ(image_input_size(read(model_with_input(symbolic)), {640, 640}, "model"),
            cv::Size(640, 640));
  // A tensor without any declared shape takes the fallback too.
  OnnxGraphParts parts;
  ProtoWriter tensor_type;
  tensor_type.varint(1, 1);
  ProtoWriter type;
  type.message(1, tensor_type);
  ProtoWriter info;
  info.bytes(1, "images").message(2, type);
  parts.inputs.push_back(info);
  parts.outputs.push_back(testing::onnx_value_info("outputs", fixed_dims({1})));
  const OnnxGraphSignature s = read(testing::onnx_model(parts));
  EXPECT_FALSE(s.inputs[0].has_shape);
  EXPECT_EQ(image_input_size(s, {320, 320}, "model"), cv::Size(320, 320));
}

TEST(OnnxShapeTest, RejectsInputsThatCannotFeedAnImage) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  OnnxGraphParts two_inputs;
  two_inputs.inputs.push_back(testing::onnx_value_info("a", fixed_dims({1, 3, 64, 64})));
  two_inputs.inputs.push_back(testing::onnx_value_info("b", fixed_dims({1, 3, 64, 64})));
  OnnxGraphParts no_input;
  no_input.outputs.push_back(testing::onnx_value_info("out", fixed_dims({1})));
  const Case cases[] = {
      {"rank 3", model_with_input(fixed_dims({3, 64, 64}))},
      {"one channel", model_with_input(fixed_dims({1, 1, 64, 64}))},
      {"batch of two", model_with_input(fixed_dims({2, 3, 64, 64}))},
      {"float16", model_with_input(fixed_dims({1, 3, 64, 64}), 10)},
      {"too small", model_with_input(fixed_dims({1, 3, 8, 64}))},
      {"too large", model_with_input(fixed_dims({1, 3, 64, 100000}))},
      {"two inputs", testing::onnx_model(two_inputs)},
      {"no input", testing::onnx_model(no_input)},
  };
  for (const Case& c : cases) {
    const OnnxGraphSignature s = read(c.bytes);
    try {
      image_input_size(s, {640, 640}, "parking model");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("parking model: unusable input"), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST(OnnxShapeTest, RejectsBytesThatAreNoModel) {
  EXPECT_THROW(read(""), std::runtime_error);
  EXPECT_THROW(read_onnx_signature(nullptr, 10), std::runtime_error);
  // Well-formed protocol buffers without a graph.
  ProtoWriter no_graph;
  no_graph.varint(1, 7).bytes(2, "producer");
  EXPECT_THROW(read(no_graph.str()), std::runtime_error);
  // The graph field with a wrong wire type.
  ProtoWriter wrong_type;
  wrong_type.varint(7, 3);
  EXPECT_THROW(read(wrong_type.str()), std::runtime_error);
  // A length that runs past the end.
  ProtoWriter too_long;
  too_long.key(7, 2);
  too_long.raw_varint(1000);
  too_long.raw("abc");
  EXPECT_THROW(read(too_long.str()), std::runtime_error);
  // A number that never ends, field number 0, and the unused group wire types.
  EXPECT_THROW(read(std::string(12, '\xff')), std::runtime_error);
  EXPECT_THROW(read(std::string("\x00\x01", 2)), std::runtime_error);
  EXPECT_THROW(read(std::string("\x0b\x0c", 2)), std::runtime_error);
  EXPECT_THROW(read(std::string(4096, '\x5a')), std::runtime_error);
}

TEST(OnnxShapeTest, EveryTruncationAndBitFlipEndsCleanly) {
  const std::string model =
      testing::onnx_reshape_model(416, 416, {1, -1, 85}, fixed_dims({1, 3549, 85}));
  for (std::size_t n = 0; n < model.size(); ++n) {
    try {
      read(model.substr(0, n));
    } catch (const std::runtime_error&) {
    }
  }
  std::mt19937 random(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = model;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int f = 0; f < flips; ++f) {
      damaged[random() % damaged.size()] ^= static_cast<char>(1 << (random() % 8));
    }
    try {
      const OnnxGraphSignature s = read(damaged);
      for (const OnnxValueInfo& v : s.inputs) {
        for (int64_t d : v.dims) EXPECT_TRUE(d == -1 || d > 0);
      }
    } catch (const std::runtime_error&) {
    }
  }
  for (int round = 0; round < 2000; ++round) {
    std::string noise(1 + random() % 300, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    try {
      read(noise);
    } catch (const std::runtime_error&) {
    }
  }
}

// The reader follows the merge rules of the protocol-buffer encoding, as the readers that load
// the model do: a message field given twice merges, a repeated field appends and the last
// member of a oneof holds.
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

TEST(OnnxShapeTest, AShapeGivenTwiceAppendsItsDimensions) {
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

TEST(OnnxShapeTest, AnotherKindOfTypeAfterTheTensorTypeReplacesIt) {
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

TEST(OnnxShapeTest, ASparseWeightKeepsItsNameWhenItsValuesComeTwice) {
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
