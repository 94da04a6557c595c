#include "components/encoding/base64.h"

#include <cstring>

namespace framelens {

Base64Alphabet::Base64Alphabet() {
  static constexpr char kCharacters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::memcpy(table_.data(), kCharacters, table_.size());
}

std::string base64_encode(const unsigned char* bytes, int length, const Base64Alphabet& alphabet) {
  if (length <= 0) return std::string();
  const std::size_t n = static_cast<std::size_t>(length);
  std::string text(base64_encoded_length(n), '=');
  char* out = text.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned int group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *out++ = alphabet[(group >> 18) & 63];
    *out++ = alphabet[(group >> 12) & 63];
    *out++ = alphabet[(group >> 6) & 63];
    *out++ = alphabet[group & 63];
  }
  const std::size_t rest = n - i;
  if (rest > 0) {
    unsigned int group = bytes[i] << 16;
    if (rest == 2) group |= bytes[i + 1] << 8;
    out[0] = alphabet[(group >> 18) & 63];
    out[1] = alphabet[(group >> 12) & 63];
    if (rest == 2) out[2] = alphabet[(group >> 6) & 63];
  }
  return text;
}

}  // namespace framelens
