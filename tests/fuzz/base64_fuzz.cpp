// Base64 of arbitrary bytes: the text must have the stated length, use only the standard
// alphabet with "=" padding at the end, and decode (with a strict decoder written here, not the
// library's) back to the very bytes. The host's decoder (client/snapshot_text.h) must read the
// text back to the same bytes too, and agree with the strict decoder on the input taken as
// text, refusals included.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "client/snapshot_text.h"
#include "components/encoding/base64.h"
#include "fuzz_support.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using framelens::fuzz::require;

int value_of(char c) {
  const char* at = std::strchr(kAlphabet, c);
  return (c != '\0' && at != nullptr) ? static_cast<int>(at - kAlphabet) : -1;
}

// Strict decoding: whole groups of four, padding only at the end of the last group, and the
// bits that padding leaves over must be zero (so each byte string has one text).
std::optional<std::vector<std::uint8_t>> decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    int pad = 0;
    if (last && text[at + 3] == '=') pad = text[at + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = k < 4 - pad ? value_of(text[at + k]) : 0;
      if (v < 0) return std::nullopt;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0)) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const framelens::Base64Alphabet alphabet;
  static const bool alphabet_checked = [] {
    for (unsigned int i = 0; i < 64; ++i) require(alphabet[i] == kAlphabet[i]);
    return true;
  }();
  (void)alphabet_checked;
  if (size > static_cast<std::size_t>(INT_MAX)) return 0;
  const int length = static_cast<int>(size);

  const std::string text = framelens::base64_encode(data, length, alphabet);
  require(text.size() == framelens::base64_encoded_length(size));
  require(text.size() == (size + 2) / 3 * 4);
  const std::size_t padding = (3 - size % 3) % 3;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + padding >= text.size()) {
      require(text[i] == '=');
    } else {
      require(value_of(text[i]) >= 0);
    }
  }
  const auto decoded = decode(text);
  require(decoded.has_value());
  require(decoded->size() == size && (size == 0 || std::memcmp(decoded->data(), data, size) == 0));
  const auto host = framelens::app::base64_decode(text);
  require(host.has_value() && *host == *decoded);
  const std::string raw(reinterpret_cast<const char*>(data), size);
  require(framelens::app::base64_decode(raw) == decode(raw));

  // The text of the whole groups is a prefix of the whole text (one pass, no look-ahead).
  const int whole = length / 3 * 3;
  require(framelens::base64_encode(data, whole, alphabet) == text.substr(0, whole / 3 * 4));

  // A negative length encodes nothing.
  require(framelens::base64_encode(data, -1 - length % 7, alphabet).empty());
  return 0;
}
