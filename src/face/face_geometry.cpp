#include "face/face_geometry.h"

#include <cstdint>

namespace framelens {

namespace {

// Truncates a non-negative float toward zero into `out`; false when no unsigned 32-bit integer
// holds it (not a number, infinite, or 2^32 and beyond), where the conversion has no meaning.
bool truncate_to_unsigned(float value, unsigned int& out) {
  constexpr float kTwoToThe32 = 4294967296.0f;
  if (!(value >= 0.0f && value < kTwoToThe32)) return false;
  out = static_cast<unsigned int>(value);
  return true;
}

}  // namespace

std::optional<bbox_t> widen_face_box(const Boxf& box) {
  if (box.x1 >= box.x2 || box.y1 >= box.y2) return std::nullopt;
  if (box.x1 < 0.0f || box.y1 < 0.0f || box.x2 < 0.0f || box.y2 < 0.0f) return std::nullopt;
  const float left = box.x1 >= kFaceEdgeMargin ? box.x1 - kFaceEdgeMargin : 0.0f;
  const float top = box.y1 >= kFaceEdgeMargin ? box.y1 - kFaceEdgeMargin : 0.0f;
  const float width = (box.x2 - box.x1) + kFaceWidthIncrease;
  const float height = (box.y2 - box.y1) + kFaceHeightIncrease;
  bbox_t crop;
  if (!truncate_to_unsigned(left, crop.x) || !truncate_to_unsigned(top, crop.y) ||
      !truncate_to_unsigned(width, crop.width) || !truncate_to_unsigned(height, crop.height)) {
    return std::nullopt;
  }
  return crop;
}

void shrink_to_frame(bbox_t& crop, unsigned int frame_width, unsigned int frame_height) {
  for (int step = 0; step < kFaceWidthShrinkSteps; ++step) {
    if (crop.x + crop.width >= frame_width) crop.width -= kFaceShrinkStep;
  }
  for (int step = 0; step < kFaceHeightShrinkSteps; ++step) {
    if (crop.y + crop.height >= frame_height) crop.height -= kFaceShrinkStep;
  }
}

bool accept_crop(const bbox_t& crop, unsigned int frame_width, unsigned int frame_height,
                 int min_width, int min_height) {
  return crop.x <= frame_width && crop.y <= frame_height && crop.width <= frame_width &&
         crop.height <= frame_height && crop.width >= static_cast<unsigned int>(min_width) &&
         crop.height >= static_cast<unsigned int>(min_height);
}

std::optional<bbox_t> accepted_face_crop(const BoxfWithLandmarksType& face,
                                         unsigned int frame_width, unsigned int frame_height,
                                         int min_width, int min_height) {
  if (!face.valid) return std::nullopt;
  std::optional<bbox_t> crop = widen_face_box(face.box);
  if (!crop) return std::nullopt;
  shrink_to_frame(*crop, frame_width, frame_height);
  if (!accept_crop(*crop, frame_width, frame_height, min_width, min_height)) return std::nullopt;
  return crop;
}

bool within_report_margin(const bbox_t& crop, unsigned int frame_width, unsigned int frame_height) {
  return crop.x < frame_width && crop.y < frame_height &&
         crop.x + crop.width < frame_width - kFaceReportMargin &&
         crop.y + crop.height < frame_height - kFaceReportMargin;
}

std::int32_t next_face_serial(std::int32_t serial) {
  const std::int64_t next = static_cast<std::int64_t>(serial) + 1;
  return next > kLastFaceSerial ? 0 : static_cast<std::int32_t>(next);
}

std::int32_t take_face_serial(std::atomic<std::int32_t>& counter) {
  std::int32_t serial = counter.load(std::memory_order_relaxed);
  while (
      !counter.compare_exchange_weak(serial, next_face_serial(serial), std::memory_order_relaxed)) {
  }
  return serial;
}

}  // namespace framelens
