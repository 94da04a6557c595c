#include "client/snapshot_text.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace framelens::app {

namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Reads a decimal integer with an optional minus sign at `position`, and moves past it.
std::optional<int> read_integer(std::string_view text, std::size_t& position) {
  const char* first = text.data() + position;
  const char* last = text.data() + text.size();
  int value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end == first) return std::nullopt;
  position = static_cast<std::size_t>(end - text.data());
  return value;
}

}  // namespace

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pads = 0;
    if (last && text[i + 3] == '=') pads = text[i + 2] == '=' ? 2 : 1;
    unsigned int group = 0;
    for (int k = 0; k < 4; ++k) {
      int value = 0;
      if (k < 4 - pads) {
        value = sextet(text[i + static_cast<std::size_t>(k)]);
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<unsigned int>(value);
    }
    // Bits that the pad characters stand for must be zero.
    if ((pads == 2 && (group & 0xffff) != 0) || (pads == 1 && (group & 0xff) != 0)) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<unsigned char>(group >> 16));
    if (pads < 2) bytes.push_back(static_cast<unsigned char>((group >> 8) & 0xff));
    if (pads < 1) bytes.push_back(static_cast<unsigned char>(group & 0xff));
  }
  return bytes;
}

std::optional<SnapshotName> parse_snapshot_name(std::string_view name) {
  // Eight integers; the separator after each of the first seven, then the end.
  constexpr char kSeparators[] = {'-', '-', '-', '-', '-', '_', '-'};
  int values[8];
  std::size_t position = 0;
  for (int k = 0; k < 8; ++k) {
    const auto value = read_integer(name, position);
    if (!value) return std::nullopt;
    values[k] = *value;
    if (k < 7) {
      if (position >= name.size() || name[position] != kSeparators[k]) return std::nullopt;
      ++position;
    }
  }
  if (position != name.size()) return std::nullopt;
  char again[128];
  const int length =
      std::snprintf(again, sizeof again, "%d-%d-%d-%d-%d-%d_%d-%d", values[0], values[1], values[2],
                    values[3], values[4], values[5], values[6], values[7]);
  if (length < 0 || name != std::string_view(again, static_cast<std::size_t>(length))) {
    return std::nullopt;
  }
  SnapshotName parsed;
  for (int k = 0; k < 3; ++k) parsed.landmarks[k] = cv::Point(values[2 * k], values[2 * k + 1]);
  parsed.width = values[6];
  parsed.height = values[7];
  return parsed;
}

}  // namespace framelens::app
