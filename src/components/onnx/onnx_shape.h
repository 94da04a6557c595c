// A small reader of the graph signature (inputs and outputs with their tensor shapes) of an ONNX
// model file, and the image input size that the detectors derive from it. The reader walks the
// protocol-buffer encoding itself: every length is checked against the bytes that remain, so any
// input, however damaged, yields a signature or a std::runtime_error and never a read past the end.
#ifndef FRAMELENS_COMPONENTS_ONNX_SHAPE_H
#define FRAMELENS_COMPONENTS_ONNX_SHAPE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

namespace framelens {

// One graph input or output as the model file declares it.
struct OnnxValueInfo {
  std::string name;
  int elem_type = 0;          // ONNX TensorProto data type: 1 float, 10 float16, 0 not declared
  bool is_tensor = false;     // the value is a plain tensor (not a sequence, map, ...)
  bool has_shape = false;     // the tensor declares a shape
  std::vector<int64_t> dims;  // per dimension its size; -1 where it is symbolic or not given
};

struct OnnxGraphSignature {
  std::vector<OnnxValueInfo> inputs;  // the graph's real inputs (initializers left out)
  std::vector<OnnxValueInfo> outputs;
};

// Reads the signature of the main graph of a serialised ModelProto. Throws std::runtime_error
// when the bytes are not a well-formed model with a graph.
OnnxGraphSignature read_onnx_signature(const unsigned char* data, std::size_t size);

// The ONNX float element type.
constexpr int kOnnxFloat = 1;

// The width and height of the model's single image input, [batch, 3, height, width] in float.
// Sizes the file leaves symbolic take those of `fallback`. Throws std::runtime_error naming
// `what` (the model's role, e.g. "face model") when the input cannot feed an image: more than one
// input, wrong rank, not three channels, a batch other than 1, a non-float element type, or a
// size outside 16..kLargestInputSide (4096).
cv::Size image_input_size(const OnnxGraphSignature& signature, cv::Size fallback,
                          const std::string& what);

// Tensor shapes as text for error messages: "[1,2,80,80] [1,8,80,80]", or "none".
std::string describe_shapes(const std::vector<std::vector<int>>& shapes);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_ONNX_SHAPE_H
