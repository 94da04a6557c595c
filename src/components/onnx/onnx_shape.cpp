#include "components/onnx/onnx_shape.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "components/onnx/onnx_wire.h"
#include "components/runtime/network_limits.h"

namespace framelens {
namespace {

using namespace onnx_wire;

// TensorShapeProto.Dimension: dim_value = 1, dim_param = 2 (one of them; the last one wins).
int64_t read_dimension(Cursor c) {
  int64_t size = -1;
  while (!c.at_end()) {
    int wt = 0;
    const uint32_t field = c.key(wt);
    if (field == 1) {
      const auto value = static_cast<int64_t>(expect_varint(c, wt));
      size = value > 0 ? value : -1;
    } else if (field == 2) {
      expect_message(c, wt);
      size = -1;
    } else {
      c.skip(wt);
    }
  }
  return size;
}

// TensorShapeProto: dim = 1 (repeated). A shape repeated in the encoding merges into the one
// before it, as protocol-buffer readers do: its dimensions follow those already read.
void read_shape(Cursor c, OnnxValueInfo& info) {
  info.has_shape = true;
  while (!c.at_end()) {
    int wt = 0;
    if (c.key(wt) == 1) {
      info.dims.push_back(read_dimension(expect_message(c, wt)));
    } else {
      c.skip(wt);
    }
  }
}

// TypeProto.Tensor: elem_type = 1, shape = 2.
void read_tensor_type(Cursor c, OnnxValueInfo& info) {
  info.is_tensor = true;
  while (!c.at_end()) {
    int wt = 0;
    const uint32_t field = c.key(wt);
    if (field == 1) {
      info.elem_type = static_cast<int>(expect_varint(c, wt));
    } else if (field == 2) {
      read_shape(expect_message(c, wt), info);
    } else {
      c.skip(wt);
    }
  }
}

// TypeProto: oneof { tensor_type = 1, sequence_type = 4, map_type = 5, opaque_type = 7,
// sparse_tensor_type = 8, optional_type = 9 }. The other kinds are not images; as the last member
// of a oneof in the encoding is the one that holds, one of them after a tensor type replaces it.
void read_type(Cursor c, OnnxValueInfo& info) {
  while (!c.at_end()) {
    int wt = 0;
    const uint32_t field = c.key(wt);
    if (field == 1) {
      read_tensor_type(expect_message(c, wt), info);
      continue;
    }
    const bool other_kind = field == 4 || field == 5 || field == 7 || field == 8 || field == 9;
    if (other_kind && wt == kLengthDelimited) {
      info.is_tensor = false;
      info.elem_type = 0;
      info.has_shape = false;
      info.dims.clear();
    }
    c.skip(wt);
  }
}

// ValueInfoProto: name = 1, type = 2.
OnnxValueInfo read_value_info(Cursor c) {
  OnnxValueInfo info;
  while (!c.at_end()) {
    int wt = 0;
    const uint32_t field = c.key(wt);
    if (field == 1) {
      if (wt != kLengthDelimited) malformed("name with a wrong wire type");
      info.name = c.text();
    } else if (field == 2) {
      read_type(expect_message(c, wt), info);
    } else {
      c.skip(wt);
    }
  }
  return info;
}

// TensorProto: name = 8. Sets `name` when the tensor has one; the last one given holds.
void read_tensor_name(Cursor c, std::string& name) {
  while (!c.at_end()) {
    int wt = 0;
    if (c.key(wt) == 8) {
      if (wt != kLengthDelimited) malformed("name with a wrong wire type");
      name = c.text();
    } else {
      c.skip(wt);
    }
  }
}

std::string read_tensor_name(Cursor c) {
  std::string name;
  read_tensor_name(c, name);
  return name;
}

// SparseTensorProto: values = 1 (a TensorProto that carries the name). Repeated values merge,
// so a later one without a name keeps the name of the one before.
std::string read_sparse_tensor_name(Cursor c) {
  std::string name;
  while (!c.at_end()) {
    int wt = 0;
    if (c.key(wt) == 1) {
      read_tensor_name(expect_message(c, wt), name);
    } else {
      c.skip(wt);
    }
  }
  return name;
}

// GraphProto: initializer = 5, input = 11, output = 12, sparse_initializer = 15.
void read_graph(Cursor c, std::vector<OnnxValueInfo>& inputs, std::vector<OnnxValueInfo>& outputs,
                std::unordered_set<std::string>& initializers) {
  while (!c.at_end()) {
    int wt = 0;
    const uint32_t field = c.key(wt);
    switch (field) {
      case 5:
        initializers.insert(read_tensor_name(expect_message(c, wt)));
        break;
      case 11:
        inputs.push_back(read_value_info(expect_message(c, wt)));
        break;
      case 12:
        outputs.push_back(read_value_info(expect_message(c, wt)));
        break;
      case 15:
        initializers.insert(read_sparse_tensor_name(expect_message(c, wt)));
        break;
      default:
        c.skip(wt);
    }
  }
}

std::string describe_dims(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) text += ",";
    text += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
  }
  return text + "]";
}

}  // namespace

OnnxGraphSignature read_onnx_signature(const unsigned char* data, std::size_t size) {
  if (data == nullptr || size == 0) malformed("no bytes");
  Cursor model(data, data + size);
  std::vector<OnnxValueInfo> inputs;
  OnnxGraphSignature signature;
  std::unordered_set<std::string> initializers;
  bool has_graph = false;
  // ModelProto: graph = 7. A field repeated in the encoding merges into the one before it.
  while (!model.at_end()) {
    int wt = 0;
    if (model.key(wt) == 7) {
      read_graph(expect_message(model, wt), inputs, signature.outputs, initializers);
      has_graph = true;
    } else {
      model.skip(wt);
    }
  }
  if (!has_graph) malformed("no graph");
  // Older files list every weight among the graph inputs as well; those are not fed by callers.
  for (OnnxValueInfo& input : inputs) {
    if (initializers.count(input.name) == 0) signature.inputs.push_back(std::move(input));
  }
  return signature;
}

cv::Size image_input_size(const OnnxGraphSignature& signature, cv::Size fallback,
                          const std::string& what) {
  const auto reject = [&](const std::string& why) -> cv::Size {
    throw std::runtime_error(what + ": unusable input: " + why);
  };
  if (signature.inputs.size() != 1) {
    return reject("expected one image input, found " + std::to_string(signature.inputs.size()));
  }
  const OnnxValueInfo& input = signature.inputs.front();
  if (!input.is_tensor) return reject("input '" + input.name + "' is not a tensor");
  if (input.elem_type != 0 && input.elem_type != kOnnxFloat) {
    return reject("input '" + input.name + "' has element type " + std::to_string(input.elem_type) +
                  ", float expected");
  }
  int64_t height = -1;
  int64_t width = -1;
  if (input.has_shape) {
    const std::vector<int64_t>& d = input.dims;
    if (d.size() != 4 || (d[0] != -1 && d[0] != 1) || (d[1] != -1 && d[1] != 3)) {
      return reject("input '" + input.name + "' has shape " + describe_dims(d) +
                    ", [1,3,height,width] expected");
    }
    height = d[2];
    width = d[3];
  }
  const cv::Size size(
      width > 0 ? static_cast<int>(std::min<int64_t>(width, 1 << 30)) : fallback.width,
      height > 0 ? static_cast<int>(std::min<int64_t>(height, 1 << 30)) : fallback.height);
  constexpr int kSmallest = 16;
  constexpr int kLargest = kLargestInputSide;
  if (size.width < kSmallest || size.height < kSmallest || size.width > kLargest ||
      size.height > kLargest) {
    return reject("input size " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                  " is outside " + std::to_string(kSmallest) + ".." + std::to_string(kLargest));
  }
  return size;
}

std::string describe_shapes(const std::vector<std::vector<int>>& shapes) {
  std::string text;
  for (const std::vector<int>& shape : shapes) {
    if (!text.empty()) text += " ";
    text += "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (i) text += ",";
      text += std::to_string(shape[i]);
    }
    text += "]";
  }
  return text.empty() ? "none" : text;
}

}  // namespace framelens
