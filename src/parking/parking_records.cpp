#include "parking/parking_records.h"

#include <cstdint>

namespace framelens {

namespace {

// True when truncating value toward zero gives a value of std::int32_t. The limits are powers
// of two and exact in float; NaN fails both comparisons and infinities fail one.
bool truncates_to_int32(float value) {
  return value >= -2147483648.0f && value < 2147483648.0f;
}

}  // namespace

int parking_kind_of_label(unsigned int label) {
  return (label == 2 || label == 5 || label == 7) ? kParkingKindVehicle : kParkingKindOther;
}

bool make_parking_record(const Boxf& detection, ParkingRecord& record) {
  if (!detection.valid) return false;
  // Differences of the edges as they stand, in single precision; each edge is truncated by
  // itself, so the width is not x2 truncated minus x1 truncated.
  const float width_difference = detection.x2 - detection.x1;
  if (!truncates_to_int32(width_difference)) return false;
  const std::int32_t width = static_cast<std::int32_t>(width_difference);
  if (width < kMinParkingSide) return false;
  const float height_difference = detection.y2 - detection.y1;
  if (!truncates_to_int32(height_difference)) return false;
  const std::int32_t height = static_cast<std::int32_t>(height_difference);
  if (height < kMinParkingSide) return false;
  if (!truncates_to_int32(detection.x1) || !truncates_to_int32(detection.y1)) return false;

  record.x = static_cast<std::int32_t>(detection.x1);
  record.y = static_cast<std::int32_t>(detection.y1);
  record.width = width;
  record.height = height;
  record.kind = parking_kind_of_label(detection.label);
  return true;
}

int write_parking_records(const Boxf* detections, std::size_t count,
                          ParkingRecord* const* records) {
  int written = 0;
  for (std::size_t i = 0; i < count && written < kParkingRecords; ++i) {
    ParkingRecord record;
    if (!make_parking_record(detections[i], record)) continue;
    *records[written] = record;
    ++written;
  }
  return written;
}

}  // namespace framelens
