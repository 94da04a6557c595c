#include "client/snapshot_text.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace framelens::app {

namespace {

// The value of each byte as a base64 digit, kNotBase64 for every byte outside the alphabet ('='
// included): one look-up per character, and one test of the flags for the whole text.
constexpr unsigned char kNotBase64 = 0x80;

constexpr std::array<unsigned char, 256> make_sextets() {
  std::array<unsigned char, 256> table{};
  for (unsigned char& value : table) value = kNotBase64;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char k = 0; k < 64; ++k) table[static_cast<unsigned char>(kAlphabet[k])] = k;
  return table;
}

constexpr std::array<unsigned char, 256> kSextets = make_sextets();

// Four digits: their 24 bits, and in `flags` kNotBase64 when any of them was not a digit.
std::uint32_t group_of(const unsigned char* in, unsigned& flags) {
  const unsigned a = kSextets[in[0]];
  const unsigned b = kSextets[in[1]];
  const unsigned c = kSextets[in[2]];
  const unsigned d = kSextets[in[3]];
  flags |= a | b | c | d;
  return std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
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
  if (text.empty()) return std::vector<unsigned char>();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t groups = text.size() / 4;
  // The last group may end in one or two '='; only it is read with care.
  const unsigned char* last = in + 4 * (groups - 1);
  const int pads = last[3] != '=' ? 0 : last[2] == '=' ? 2 : 1;
  // Sized once and written in place: snapshot texts run to a hundred kilobytes per face.
  std::vector<unsigned char> bytes(3 * groups - static_cast<std::size_t>(pads));
  unsigned char* out = bytes.data();
  unsigned flags = 0;
  for (const unsigned char* group = in; group != last; group += 4, out += 3) {
    const std::uint32_t bits = group_of(group, flags);
    out[0] = static_cast<unsigned char>(bits >> 16);
    out[1] = static_cast<unsigned char>(bits >> 8);
    out[2] = static_cast<unsigned char>(bits);
  }
  if ((flags & kNotBase64) != 0) return std::nullopt;
  // The pad characters stand for digits of value zero, whose bits must be zero.
  const unsigned char tail[4] = {last[0], last[1],
                                 pads == 2 ? static_cast<unsigned char>('A') : last[2],
                                 pads >= 1 ? static_cast<unsigned char>('A') : last[3]};
  const std::uint32_t bits = group_of(tail, flags);
  if ((flags & kNotBase64) != 0) return std::nullopt;
  if ((pads == 2 && (bits & 0xffff) != 0) || (pads == 1 && (bits & 0xff) != 0)) return std::nullopt;
  out[0] = static_cast<unsigned char>(bits >> 16);
  if (pads < 2) out[1] = static_cast<unsigned char>(bits >> 8);
  if (pads < 1) out[2] = static_cast<unsigned char>(bits);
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
