// Base64 text (RFC 4648 section 4: standard alphabet, "=" padding, no line breaks).
#ifndef FRAMELENS_COMPONENTS_ENCODING_BASE64_H
#define FRAMELENS_COMPONENTS_ENCODING_BASE64_H

#include <array>
#include <cstddef>
#include <string>

namespace framelens {

// The 64 characters, set up once when the library loads.
class Base64Alphabet {
 public:
  Base64Alphabet();
  char operator[](unsigned int index) const { return table_[index]; }

 private:
  std::array<char, 64> table_;
};

// Encoded length of n bytes: 4 * ceil(n / 3).
constexpr std::size_t base64_encoded_length(std::size_t n) {
  return (n + 2) / 3 * 4;
}

// One pass over the bytes. A negative length encodes nothing.
std::string base64_encode(const unsigned char* bytes, int length, const Base64Alphabet& alphabet);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_ENCODING_BASE64_H
