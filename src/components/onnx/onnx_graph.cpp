/*
 * Decodes a serialised model into an OnnxGraph in two passes over the same bytes:
 * read_onnx_signature takes the inputs and outputs, then a Cursor walks the nodes, initializers
 * and operator sets. Each message has a reader that loops over its keys, hands nested messages on
 * as their own Cursor and skips fields it does not use. Fields may come in any order, so checks
 * that need several of them wait until the loop ends. Bad data ends in malformed(), while tensors
 * that are merely unsupported are kept and fail has_values().
 */
#include "components/onnx/onnx_graph.h"

#include <cstring>
#include <limits>

#include "components/onnx/onnx_wire.h"

namespace framelens {
namespace {

using namespace onnx_wire;

// Most elements one tensor may declare; far above any weight of a detector, far below what
// would overflow a size computation.
constexpr std::size_t kMostTensorElements = std::size_t{1} << 31;

std::string text_field(Cursor& c, int wt) {
  if (wt != kLengthDelimited) malformed("text with a wrong wire type");
  return c.text();
}

// A repeated integer field, packed (wire type 2) or one value (wire type 0).
void read_ints(Cursor& c, int wt, std::vector<int64_t>& out) {
  // Appends in either form, so a list split over several fields still comes out whole. Negative
  // numbers, such as the -1 of a Reshape, arrive as 64-bit two's complement varints and the cast
  // restores them.
  if (wt == kVarint) {
    out.push_back(static_cast<int64_t>(c.varint()));
    return;
  }
  Cursor packed = expect_message(c, wt);
  while (!packed.at_end()) out.push_back(static_cast<int64_t>(packed.varint()));
}

float float_of(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// A repeated float field, packed (wire type 2) or one value (wire type 5).
void read_floats(Cursor& c, int wt, std::vector<float>& out) {
  if (wt == kFixed32) {
    out.push_back(float_of(c.fixed32()));
    return;
  }
  Cursor packed = expect_message(c, wt);
  // A length of 10 would leave two bytes after the second float. The reserve below is sized by the
  // packed bytes, not by a count the file declares.
  if (packed.size() % 4 != 0) malformed("packed floats of a partial length");
  out.reserve(out.size() + packed.size() / 4);
  while (!packed.at_end()) out.push_back(float_of(packed.fixed32()));
}

// TensorProto: dims = 1, data_type = 2, float_data = 4, int32_data = 5, int64_data = 7,
// name = 8, raw_data = 9, external_data = 13, data_location = 14.
OnnxTensor read_tensor(Cursor c) {
  OnnxTensor t;
  // Only remembered here: dims and data_type may follow raw_data in the stream, so decoding waits
  // for the end of the loop. raw points into the caller's buffer.
  const unsigned char* raw = nullptr;
  std::size_t raw_size = 0;
  bool has_raw = false;
  while (!c.at_end()) {
    int wt = 0;
    switch (c.key(wt)) {
      case 1:
        read_ints(c, wt, t.dims);
        break;
      case 2:
        t.data_type = static_cast<int>(expect_varint(c, wt));
        break;
      case 4:
        read_floats(c, wt, t.floats);
        break;
      case 5:
      case 7:
        read_ints(c, wt, t.ints);
        break;
      case 8:
        t.name = text_field(c, wt);
        break;
      case 9: {
        Cursor bytes = expect_message(c, wt);
        raw = bytes.data();
        raw_size = bytes.size();
        has_raw = true;
        break;
      }
      case 13:
        expect_message(c, wt);
        t.external = true;
        break;
      case 14:
        if (expect_varint(c, wt) == 1) t.external = true;
        break;
      default:
        c.skip(wt);
    }
  }
  for (int64_t d : t.dims) {
    if (d < 0) malformed("negative tensor dimension");
  }
  const std::size_t n = t.elements();
  if (has_raw && !t.external) {
    // Stays 0 for types the reader does not decode; their raw bytes are dropped and has_values()
    // is false for them.
    std::size_t width = 0;
    if (t.data_type == kOnnxFloat || t.data_type == kOnnxInt32) width = 4;
    if (t.data_type == kOnnxInt64) width = 8;
    if (width != 0) {
      // The limit is tested first, which keeps n * width from overflowing a 64-bit size. A float
      // tensor of dims [2, 3] needs exactly 6 * 4 = 24 bytes.
      if (n > kMostTensorElements || raw_size != n * width) {
        malformed("tensor raw data does not match its dimensions");
      }
      if (t.data_type == kOnnxFloat) {
        t.floats.resize(n);
        if (n) std::memcpy(t.floats.data(), raw, n * 4);
      } else {
        t.ints.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          if (width == 4) {
            int32_t v;
            // Copied with memcpy since raw has no guaranteed alignment; int32 values are widened
            // to share ints.
            std::memcpy(&v, raw + 4 * i, 4);
            t.ints[i] = v;
          } else {
            std::memcpy(&t.ints[i], raw + 8 * i, 8);
          }
        }
      }
    }
  }
  return t;
}

// AttributeProto: name = 1, f = 2, i = 3, s = 4, t = 5, g = 6, floats = 7, ints = 8,
// graphs = 11, type = 20.
OnnxAttribute read_attribute(Cursor c) {
  OnnxAttribute a;
  while (!c.at_end()) {
    int wt = 0;
    switch (c.key(wt)) {
      case 1:
        a.name = text_field(c, wt);
        break;
      case 2:
        if (wt != kFixed32) malformed("float attribute with a wrong wire type");
        a.f = float_of(c.fixed32());
        break;
      case 3:
        a.i = static_cast<int64_t>(expect_varint(c, wt));
        break;
      case 4:
        a.s = text_field(c, wt);
        break;
      case 5:
        a.t = std::make_shared<OnnxTensor>(read_tensor(expect_message(c, wt)));
        break;
      case 6:
      case 11:
        expect_message(c, wt);
        a.has_subgraph = true;
        break;
      case 7:
        read_floats(c, wt, a.floats);
        break;
      case 8:
        read_ints(c, wt, a.ints);
        break;
      case 20:
        a.type = static_cast<int>(expect_varint(c, wt));
        break;
      default:
        c.skip(wt);
    }
  }
  return a;
}

// NodeProto: input = 1, output = 2, name = 3, op_type = 4, attribute = 5, domain = 7.
OnnxNode read_node(Cursor c) {
  OnnxNode n;
  while (!c.at_end()) {
    int wt = 0;
    switch (c.key(wt)) {
      case 1:
        // Empty names are kept: an omitted optional input must hold its place, as operands are
        // found by position.
        n.inputs.push_back(text_field(c, wt));
        break;
      case 2:
        n.outputs.push_back(text_field(c, wt));
        break;
      case 3:
        n.name = text_field(c, wt);
        break;
      case 4:
        n.op_type = text_field(c, wt);
        break;
      case 5:
        n.attributes.push_back(read_attribute(expect_message(c, wt)));
        break;
      case 7:
        n.domain = text_field(c, wt);
        break;
      default:
        c.skip(wt);
    }
  }
  return n;
}

// GraphProto: node = 1, initializer = 5, sparse_initializer = 15 (the rest is the signature's).
void read_graph_body(Cursor c, OnnxGraph& g) {
  while (!c.at_end()) {
    int wt = 0;
    switch (c.key(wt)) {
      case 1:
        g.nodes.push_back(read_node(expect_message(c, wt)));
        break;
      case 5:
        g.initializers.push_back(read_tensor(expect_message(c, wt)));
        break;
      case 15:
        expect_message(c, wt);
        g.has_sparse_initializers = true;
        break;
      default:
        c.skip(wt);
    }
  }
}

// OperatorSetIdProto: domain = 1, version = 2.
void read_opset(Cursor c, OnnxGraph& g) {
  // Collected first, because the domain may come after the version. Of several default-domain
  // entries the last one wins.
  std::string domain;
  int64_t version = 0;
  while (!c.at_end()) {
    int wt = 0;
    const uint32_t field = c.key(wt);
    if (field == 1) {
      domain = text_field(c, wt);
    } else if (field == 2) {
      version = static_cast<int64_t>(expect_varint(c, wt));
    } else {
      c.skip(wt);
    }
  }
  if (domain.empty() || domain == "ai.onnx") g.default_opset = version;
}

}  // namespace

std::size_t OnnxTensor::elements() const {
  std::size_t n = 1;
  for (int64_t d : dims) {
    if (d < 0) return 0;
    // Tested by division before multiplying. For [65536, 65536] the second step finds 65536 > 2^31
    // / 65536 = 32768 and returns 2^31 + 1, a count over the limit instead of a wrapped product.
    if (d != 0 && n > kMostTensorElements / static_cast<std::size_t>(d)) {
      return kMostTensorElements + 1;
    }
    n *= static_cast<std::size_t>(d);
  }
  return n;
}

// Counts are compared here because float_data and the integer lists are not checked against dims
// while reading. A float tensor with a zero dimension and no values passes.
bool OnnxTensor::has_values() const {
  if (external) return false;
  const std::size_t n = elements();
  if (data_type == kOnnxFloat) return floats.size() == n;
  if (data_type == kOnnxInt64 || data_type == kOnnxInt32) return ints.size() == n;
  return false;
}

// Returns the last attribute of that name, or null; the pointer is into attributes and dies when
// that vector changes.
const OnnxAttribute* OnnxNode::attribute(const std::string& attribute_name) const {
  const OnnxAttribute* found = nullptr;
  for (const OnnxAttribute& a : attributes) {
    if (a.name == attribute_name) found = &a;
  }
  return found;
}

OnnxGraph read_onnx_graph(const unsigned char* data, std::size_t size) {
  OnnxGraph g;
  g.signature = read_onnx_signature(data, size);
  Cursor model(data, data + size);
  // ModelProto: opset_import = 8, graph = 7.
  while (!model.at_end()) {
    int wt = 0;
    const uint32_t field = model.key(wt);
    if (field == 7) {
      read_graph_body(expect_message(model, wt), g);
    } else if (field == 8) {
      read_opset(expect_message(model, wt), g);
    } else {
      model.skip(wt);
    }
  }
  return g;
}

}  // namespace framelens
