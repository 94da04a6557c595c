// The ONNX signature reader on arbitrary bytes. It must return a signature or throw
// std::runtime_error (no other exception, no read past the bytes), and what it returns must equal
// what a second reader written here finds: this one first splits each message into its fields
// and then applies the protocol-buffer merge rules (a message field repeated in the encoding
// merges into the one before it, a repeated field appends, a scalar or a member of a oneof keeps
// the last value). The reader's stricter rule stays: a known field with the wrong wire type is a
// malformed model. The image input size is checked against the rules of its header with four
// fallbacks, and a prefix of the bytes, read from a copy of exactly its size, never yields an
// output that the whole file does not have in the same place.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "components/onnx/onnx_shape.h"
#include "fuzz_support.h"

namespace {

using framelens::OnnxGraphSignature;
using framelens::OnnxValueInfo;

using framelens::fuzz::require;

// One field of a message: its number, wire type and either its number value or its bytes.
struct Field {
  std::uint64_t number = 0;
  int wire = 0;
  std::uint64_t value = 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
};

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
};

// A base-128 number of at most ten bytes; the bits past the 64th are dropped.
bool read_number(const std::uint8_t* data, std::size_t size, std::size_t& at,
                 std::uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (at >= size) return false;
    const std::uint8_t byte = data[at++];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Every field of one message, nested messages left as bytes; nothing when the encoding breaks.
std::optional<std::vector<Field>> split(Bytes message) {
  std::vector<Field> fields;
  std::size_t at = 0;
  while (at < message.size) {
    std::uint64_t key = 0;
    if (!read_number(message.data, message.size, at, key)) return std::nullopt;
    Field f;
    f.number = key >> 3;
    f.wire = static_cast<int>(key & 7);
    if (f.number < 1 || f.number > (1u << 29) - 1) return std::nullopt;
    const std::size_t left = message.size - at;
    if (f.wire == 0) {
      if (!read_number(message.data, message.size, at, f.value)) return std::nullopt;
    } else if (f.wire == 1 || f.wire == 5) {
      const std::size_t n = f.wire == 1 ? 8 : 4;
      if (left < n) return std::nullopt;
      at += n;
    } else if (f.wire == 2) {
      std::uint64_t length = 0;
      if (!read_number(message.data, message.size, at, length)) return std::nullopt;
      if (length > message.size - at) return std::nullopt;
      f.bytes = message.data + at;
      f.size = static_cast<std::size_t>(length);
      at += f.size;
    } else {
      return std::nullopt;
    }
    fields.push_back(f);
  }
  return fields;
}

// Thrown inside the reference reader only; it marks the model as malformed.
struct Malformed {};

std::vector<Field> fields_of(Bytes message) {
  std::optional<std::vector<Field>> fields = split(message);
  if (!fields) throw Malformed{};
  return *fields;
}

Bytes message_of(const Field& f) {
  if (f.wire != 2) throw Malformed{};
  return {f.bytes, f.size};
}

std::uint64_t number_of(const Field& f) {
  if (f.wire != 0) throw Malformed{};
  return f.value;
}

std::string text_of(const Field& f) {
  const Bytes b = message_of(f);
  return std::string(reinterpret_cast<const char*>(b.data), b.size);
}

// TensorShapeProto.Dimension: oneof { dim_value = 1, dim_param = 2 }.
std::int64_t dimension(Bytes message) {
  std::int64_t size = -1;
  for (const Field& f : fields_of(message)) {
    if (f.number == 1) {
      const auto value = static_cast<std::int64_t>(number_of(f));
      size = value >= 1 ? value : -1;
    } else if (f.number == 2) {
      message_of(f);
      size = -1;
    }
  }
  return size;
}

// TypeProto.Tensor, merged into `info`: elem_type = 1, shape = 2 { dim = 1 (repeated) }.
void merge_tensor_type(Bytes message, OnnxValueInfo& info) {
  info.is_tensor = true;
  for (const Field& f : fields_of(message)) {
    if (f.number == 1) {
      info.elem_type = static_cast<std::int32_t>(static_cast<std::uint32_t>(number_of(f)));
    } else if (f.number == 2) {
      info.has_shape = true;
      for (const Field& d : fields_of(message_of(f))) {
        if (d.number == 1) info.dims.push_back(dimension(message_of(d)));
      }
    }
  }
}

// TypeProto: oneof { tensor_type = 1, sequence_type = 4, map_type = 5, opaque_type = 7,
// sparse_tensor_type = 8, optional_type = 9 }. Another member of the oneof replaces the tensor.
void merge_type(Bytes message, OnnxValueInfo& info) {
  for (const Field& f : fields_of(message)) {
    if (f.number == 1) {
      merge_tensor_type(message_of(f), info);
    } else if (f.wire == 2 && (f.number == 4 || f.number == 5 || f.number == 7 || f.number == 8 ||
                               f.number == 9)) {
      info.is_tensor = false;
      info.elem_type = 0;
      info.has_shape = false;
      info.dims.clear();
    }
  }
}

// ValueInfoProto: name = 1, type = 2.
OnnxValueInfo value_info(Bytes message) {
  OnnxValueInfo info;
  for (const Field& f : fields_of(message)) {
    if (f.number == 1) info.name = text_of(f);
    if (f.number == 2) merge_type(message_of(f), info);
  }
  return info;
}

// TensorProto: name = 8. SparseTensorProto: values = 1, a TensorProto; repeated, they merge.
void merge_tensor_name(Bytes message, std::string& name) {
  for (const Field& f : fields_of(message)) {
    if (f.number == 8) name = text_of(f);
  }
}

struct Reference {
  std::vector<OnnxValueInfo> inputs;  // all declared, initializers included
  std::vector<OnnxValueInfo> outputs;
  std::unordered_set<std::string> initializers;
};

// ModelProto: graph = 7. GraphProto: initializer = 5, input = 11, output = 12,
// sparse_initializer = 15.
std::optional<OnnxGraphSignature> reference_signature(Bytes model) {
  try {
    if (model.size == 0) return std::nullopt;
    Reference r;
    bool has_graph = false;
    for (const Field& g : fields_of(model)) {
      if (g.number != 7) continue;
      has_graph = true;
      for (const Field& f : fields_of(message_of(g))) {
        if (f.number == 5) {
          std::string name;
          merge_tensor_name(message_of(f), name);
          r.initializers.insert(name);
        } else if (f.number == 11) {
          r.inputs.push_back(value_info(message_of(f)));
        } else if (f.number == 12) {
          r.outputs.push_back(value_info(message_of(f)));
        } else if (f.number == 15) {
          std::string name;
          for (const Field& v : fields_of(message_of(f))) {
            if (v.number == 1) merge_tensor_name(message_of(v), name);
          }
          r.initializers.insert(name);
        }
      }
    }
    if (!has_graph) return std::nullopt;
    OnnxGraphSignature s;
    s.outputs = r.outputs;
    for (const OnnxValueInfo& input : r.inputs) {
      if (!r.initializers.count(input.name)) s.inputs.push_back(input);
    }
    return s;
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

std::optional<OnnxGraphSignature> read(const std::uint8_t* data, std::size_t size) {
  try {
    return framelens::read_onnx_signature(data, size);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  } catch (...) {
    std::abort();  // an exception of another kind
  }
}

bool same(const OnnxValueInfo& a, const OnnxValueInfo& b) {
  return a.name == b.name && a.elem_type == b.elem_type && a.is_tensor == b.is_tensor &&
         a.has_shape == b.has_shape && a.dims == b.dims;
}

bool same(const std::vector<OnnxValueInfo>& a, const std::vector<OnnxValueInfo>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

// What the header promises of every value read.
void check_value(const OnnxValueInfo& v) {
  for (std::int64_t d : v.dims) require(d == -1 || d >= 1);
  if (!v.has_shape) require(v.dims.empty());
  if (!v.is_tensor) require(v.elem_type == 0 && !v.has_shape);
}

// The image input size by the rules of the header, or nothing where it must throw.
std::optional<cv::Size> reference_input_size(const OnnxGraphSignature& s, cv::Size fallback) {
  if (s.inputs.size() != 1) return std::nullopt;
  const OnnxValueInfo& in = s.inputs[0];
  if (!in.is_tensor || (in.elem_type != 0 && in.elem_type != 1)) return std::nullopt;
  std::int64_t width = fallback.width, height = fallback.height;
  if (in.has_shape) {
    if (in.dims.size() != 4) return std::nullopt;
    if ((in.dims[0] != 1 && in.dims[0] != -1) || (in.dims[1] != 3 && in.dims[1] != -1)) {
      return std::nullopt;
    }
    if (in.dims[2] != -1) height = in.dims[2];
    if (in.dims[3] != -1) width = in.dims[3];
  }
  if (width < 16 || width > 4096 || height < 16 || height > 4096) return std::nullopt;
  return cv::Size(static_cast<int>(width), static_cast<int>(height));
}

void check_input_size(const OnnxGraphSignature& s, cv::Size fallback) {
  static const std::string what = "fuzzed model";
  const std::optional<cv::Size> expected = reference_input_size(s, fallback);
  try {
    const cv::Size size = framelens::image_input_size(s, fallback, what);
    require(expected.has_value() && size == *expected);
    require(size.width >= 16 && size.width <= 4096 && size.height >= 16 && size.height <= 4096);
  } catch (const std::runtime_error& e) {
    require(!expected.has_value());
    require(std::string(e.what()).find(what) != std::string::npos);
  } catch (...) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<OnnxGraphSignature> signature = read(data, size);
  const std::optional<OnnxGraphSignature> expected = reference_signature({data, size});
  require(signature.has_value() == expected.has_value());
  if (signature) {
    require(same(signature->inputs, expected->inputs));
    require(same(signature->outputs, expected->outputs));
    for (const OnnxValueInfo& v : signature->inputs) check_value(v);
    for (const OnnxValueInfo& v : signature->outputs) check_value(v);
    for (const cv::Size fallback :
         {cv::Size(640, 640), cv::Size(16, 8192), cv::Size(15, 320), cv::Size(0, -1)}) {
      check_input_size(*signature, fallback);
    }
  }

  // A prefix, in storage of its own size so that a read past it is caught.
  if (size > 0) {
    const std::size_t cut = size * data[size - 1] / 256;
    const std::vector<std::uint8_t> prefix(data, data + cut);
    const std::optional<OnnxGraphSignature> part = read(prefix.data(), prefix.size());
    if (part && signature) {
      require(part->outputs.size() <= signature->outputs.size());
      for (std::size_t i = 0; i < part->outputs.size(); ++i) {
        require(same(part->outputs[i], signature->outputs[i]));
      }
    }
  }
  return 0;
}
