#include "testkit/face_snapshots.h"

#include <cstring>

#include <opencv2/imgcodecs.hpp>

namespace framelens::testing {

namespace {

constexpr char kTextMarker[] = "untouched text";
constexpr char kNameMarker[] = "untouched name";
constexpr std::size_t kNameGuard = 16;
constexpr char kGuardByte = '\x5a';  // fills every buffer behind its marker

}  // namespace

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
    name_buffers_[i].assign(kSnapshotNameCapacity + kNameGuard, kGuardByte);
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
  return std::string(buffer.data(), strnlen(buffer.data(), kSnapshotNameCapacity));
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
    for (std::size_t i = kSnapshotNameCapacity; i < buffer.size(); ++i) {
      if (buffer[i] != kGuardByte) return false;
    }
  }
  return true;
}

}  // namespace framelens::testing
