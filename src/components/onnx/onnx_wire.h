// The protocol-buffer wire format as the ONNX readers walk it: a bounded cursor over one
// message's bytes. Every length is checked against the bytes that remain, so a damaged file
// yields a std::runtime_error ("malformed ONNX model: ...") and never a read past the end.
#ifndef FRAMELENS_COMPONENTS_ONNX_WIRE_H
#define FRAMELENS_COMPONENTS_ONNX_WIRE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace framelens {
namespace onnx_wire {

// Protocol-buffer wire types used by ONNX (groups, types 3 and 4, never appear in it).
enum WireType : int { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

[[noreturn]] inline void malformed(const char* what) {
  throw std::runtime_error(std::string("malformed ONNX model: ") + what);
}

// A bounded view of one message's bytes.
class Cursor {
 public:
  Cursor(const unsigned char* begin, const unsigned char* end) : pos_(begin), end_(end) {}

  bool at_end() const { return pos_ >= end_; }
  const unsigned char* data() const { return pos_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - pos_); }

  uint32_t fixed32() {
    if (size() < 4) malformed("field runs past the end");
    const uint32_t v = static_cast<uint32_t>(pos_[0]) | static_cast<uint32_t>(pos_[1]) << 8 |
                       static_cast<uint32_t>(pos_[2]) << 16 | static_cast<uint32_t>(pos_[3]) << 24;
    pos_ += 4;
    return v;
  }

  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= end_) malformed("truncated number");
      const unsigned char byte = *pos_++;
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    malformed("number longer than ten bytes");
  }

  // Reads a field key; returns the field number and sets the wire type.
  uint32_t key(int& wire_type) {
    const uint64_t k = varint();
    wire_type = static_cast<int>(k & 7);
    const uint64_t field = k >> 3;
    if (field == 0 || field > 0x1fffffff) malformed("bad field number");
    return static_cast<uint32_t>(field);
  }

  // The bytes of a length-delimited field.
  Cursor sub() {
    const uint64_t length = varint();
    if (length > static_cast<uint64_t>(end_ - pos_)) malformed("field runs past the end");
    Cursor inner(pos_, pos_ + length);
    pos_ += length;
    return inner;
  }

  std::string text() {
    Cursor inner = sub();
    return std::string(reinterpret_cast<const char*>(inner.pos_), inner.end_ - inner.pos_);
  }

  void skip(int wire_type) {
    switch (wire_type) {
      case kVarint:
        varint();
        return;
      case kFixed64:
        advance(8);
        return;
      case kLengthDelimited:
        sub();
        return;
      case kFixed32:
        advance(4);
        return;
      default:
        malformed("unsupported wire type");
    }
  }

 private:
  void advance(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - pos_)) malformed("field runs past the end");
    pos_ += n;
  }

  const unsigned char* pos_;
  const unsigned char* end_;
};

// Expects a length-delimited field; anything else means the bytes are not what they claim.
inline Cursor expect_message(Cursor& c, int wire_type) {
  if (wire_type != kLengthDelimited) malformed("message field with a wrong wire type");
  return c.sub();
}

inline uint64_t expect_varint(Cursor& c, int wire_type) {
  if (wire_type != kVarint) malformed("number field with a wrong wire type");
  return c.varint();
}

}  // namespace onnx_wire
}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_ONNX_WIRE_H
