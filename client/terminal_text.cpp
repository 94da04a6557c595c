/*
 * Makes control characters visible in one pass over the bytes, copying the rest unchanged.
 */
#include "client/terminal_text.h"

#include <cstdio>

namespace framelens::app {

std::string terminal_safe(const std::string& text) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // char may be signed, which would make bytes such as 0xc2 negative and break the comparisons.
    const auto byte = static_cast<unsigned char>(text[i]);
    char escaped[8];
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      safe += escaped;
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F, the C1 controls (CSI among them), encoded in two bytes.
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      safe += escaped;
      ++i;
    } else {
      safe += text[i];
    }
  }
  return safe;
}

}  // namespace framelens::app
