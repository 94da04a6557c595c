#include "face/snapshot.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/imgcodecs.hpp>

namespace framelens {

namespace {

// Truncates a coordinate toward zero; false when no signed 32-bit integer holds it.
bool truncate_to_int(float value, int& out) {
  constexpr float kTwoToThe31 = 2147483648.0f;
  if (!(value >= -kTwoToThe31 && value < kTwoToThe31)) return false;
  out = static_cast<int>(value);
  return true;
}

// coordinate - origin on 32-bit values, wrapping as the integer arithmetic of the name does.
int offset_from(int coordinate, unsigned int origin) {
  return static_cast<int>(static_cast<unsigned int>(coordinate) - origin);
}

}  // namespace

bool imencode_jpeg(const cv::Mat& crop, const std::vector<int>& params,
                   std::vector<unsigned char>& jpeg) {
  return cv::imencode(".jpg", crop, jpeg, params);
}

std::vector<int> snapshot_jpeg_params() {
  return {cv::IMWRITE_JPEG_QUALITY, kSnapshotJpegQuality};
}

bool snapshot_name_values(const bbox_t& crop, const LandmarksType& landmarks,
                          std::array<int, 8>& values) {
  const std::vector<cv::Point2f>& points = landmarks.points;
  if (points.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    int x = 0;
    int y = 0;
    if (!truncate_to_int(points[i].x, x) || !truncate_to_int(points[i].y, y)) return false;
    values[2 * i] = offset_from(x, crop.x);
    values[2 * i + 1] = offset_from(y, crop.y);
  }
  values[6] = static_cast<int>(crop.width);
  values[7] = static_cast<int>(crop.height);
  return true;
}

void write_snapshot_name(char* name, const std::array<int, 8>& values) {
  std::snprintf(name, kSnapshotNameCapacity, "%d-%d-%d-%d-%d-%d_%d-%d", values[0], values[1],
                values[2], values[3], values[4], values[5], values[6], values[7]);
}

bool encode_face_snapshot(const cv::Mat& frame, const bbox_t& crop_box,
                          const LandmarksType& landmarks, unsigned int track_id, int slot,
                          const SnapshotSlots& slots, const SnapshotCoding& coding) {
  std::array<int, 8> name_values{};
  if (!snapshot_name_values(crop_box, landmarks, name_values)) return false;

  const cv::Mat crop =
      frame(cv::Rect(static_cast<int>(crop_box.x), static_cast<int>(crop_box.y),
                     static_cast<int>(crop_box.width), static_cast<int>(crop_box.height)));
  std::vector<unsigned char> jpeg;
  if (!coding.encode_jpeg(crop, coding.jpeg_params, jpeg)) return false;
  // The text length is a signed 32-bit count; a file too long for it cannot be described.
  if (jpeg.size() > static_cast<std::size_t>(INT_MAX)) return false;

  const std::string text =
      base64_encode(jpeg.data(), static_cast<int>(jpeg.size()), coding.alphabet);
  std::memcpy(slots.texts[slot], text.c_str(), text.size() + 1);
  slots.track_ids[slot] = static_cast<int>(track_id);
  write_snapshot_name(slots.names[slot], name_values);
  return true;
}

}  // namespace framelens
