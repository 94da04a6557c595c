#include "support/face_snapshots.h"

#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>

namespace framelens::testing {

namespace {

constexpr char kTextMarker[] = "untouched text";
constexpr char kNameMarker[] = "untouched name";
constexpr std::size_t kNameCapacity = 96;
constexpr std::size_t kNameGuard = 16;
constexpr char kGuardByte = '\x5a';  // fills every buffer behind its marker

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<unsigned char>> base64_decode(const std::string& text) {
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
    bytes.push_back(static_cast<unsigned char>(group >> 16));
    if (pads < 2) bytes.push_back(static_cast<unsigned char>(group >> 8));
    if (pads < 1) bytes.push_back(static_cast<unsigned char>(group));
    // Bits that the pad characters stand for must be zero.
    if (pads == 2 && (group & 0xffff) != 0) return std::nullopt;
    if (pads == 1 && (group & 0xff) != 0) return std::nullopt;
  }
  return bytes;
}

std::optional<std::array<int, 8>> parse_snapshot_name(const std::string& name) {
  std::array<int, 8> v{};
  int consumed = -1;
  if (std::sscanf(name.c_str(), "%d-%d-%d-%d-%d-%d_%d-%d%n", &v[0], &v[1], &v[2], &v[3], &v[4],
                  &v[5], &v[6], &v[7], &consumed) != 8) {
    return std::nullopt;
  }
  if (consumed != static_cast<int>(name.size())) return std::nullopt;
  char again[128];
  std::snprintf(again, sizeof again, "%d-%d-%d-%d-%d-%d_%d-%d", v[0], v[1], v[2], v[3], v[4], v[5],
                v[6], v[7]);
  if (name != again) return std::nullopt;
  return v;
}

cv::Mat decode_snapshot(const std::string& text) {
  const std::optional<std::vector<unsigned char>> bytes = base64_decode(text);
  if (!bytes || bytes->empty()) return cv::Mat();
  return cv::imdecode(*bytes, cv::IMREAD_UNCHANGED);
}

SnapshotSlotBuffers::SnapshotSlotBuffers(int slots, std::size_t text_capacity) {
  const auto count = static_cast<std::size_t>(slots);
  text_buffers_.resize(count);
  name_buffers_.resize(count);
  track_ids_.assign(count, kUntouchedTrackId);
  for (std::size_t i = 0; i < count; ++i) {
    text_buffers_[i].assign(text_capacity, kGuardByte);
    text_buffers_[i].back() = '\0';
    std::memcpy(text_buffers_[i].data(), kTextMarker, sizeof kTextMarker);
    name_buffers_[i].assign(kNameCapacity + kNameGuard, kGuardByte);
    std::memcpy(name_buffers_[i].data(), kNameMarker, sizeof kNameMarker);
    text_pointers_.push_back(text_buffers_[i].data());
    name_pointers_.push_back(name_buffers_[i].data());
  }
}

std::string SnapshotSlotBuffers::text(int slot) const {
  const std::vector<char>& buffer = text_buffers_[static_cast<std::size_t>(slot)];
  return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

std::string SnapshotSlotBuffers::name(int slot) const {
  const std::vector<char>& buffer = name_buffers_[static_cast<std::size_t>(slot)];
  return std::string(buffer.data(), strnlen(buffer.data(), kNameCapacity));
}

bool SnapshotSlotBuffers::untouched(int slot) const {
  return text(slot) == kTextMarker && name(slot) == kNameMarker &&
         track_id(slot) == kUntouchedTrackId;
}

bool SnapshotSlotBuffers::guards_intact() const {
  for (const std::vector<char>& buffer : text_buffers_) {
    const std::size_t end = strnlen(buffer.data(), buffer.size());
    for (std::size_t i = end + 1; i + 1 < buffer.size(); ++i) {
      if (buffer[i] != kGuardByte) return false;
    }
  }
  for (const std::vector<char>& buffer : name_buffers_) {
    for (std::size_t i = kNameCapacity; i < buffer.size(); ++i) {
      if (buffer[i] != kGuardByte) return false;
    }
  }
  return true;
}

}  // namespace framelens::testing
