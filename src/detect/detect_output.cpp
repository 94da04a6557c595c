#include "detect/detect_output.h"

#include <algorithm>
#include <cmath>

namespace framelens {

void fold_truck_into_car(std::vector<bbox_t>& boxes) {
  for (bbox_t& box : boxes) {
    if (box.class_id == kTruckClass) box.class_id = kCarClass;
  }
}

std::uint32_t pack_track_id(std::uint32_t class_id, std::uint32_t track_id) {
  return class_id * kTrackIdsPerClass + track_id;
}

std::int32_t confidence_per_mille(float score) {
  // The product of a float and 1000 has at most 34 significant bits, so the double product is
  // exact and rounding it to float gives exactly the single-precision product, whatever
  // precision the compiler would otherwise evaluate float expressions in.
  const float per_mille = static_cast<float>(static_cast<double>(score) * 1000.0);
  if (std::isnan(per_mille)) return 0;
  if (per_mille >= 2147483648.0f) return INT32_MAX;
  if (per_mille <= -2147483648.0f) return INT32_MIN;
  return static_cast<std::int32_t>(per_mille);
}

DetectionRecord to_record(const bbox_t& box) {
  DetectionRecord record;
  record.x = box.x;
  record.y = box.y;
  record.width = box.width;
  record.height = box.height;
  record.confidence = confidence_per_mille(box.score);
  record.class_id = box.class_id;
  record.track_id = box.track_id;
  return record;
}

int write_records(const std::vector<bbox_t>& boxes, DetectionRecord** records) {
  const std::size_t count = std::min(boxes.size(), static_cast<std::size_t>(kDetectionRecords));
  std::vector<DetectionRecord> formed;
  formed.reserve(count);
  for (std::size_t i = 0; i < count; ++i) formed.push_back(to_record(boxes[i]));
  for (std::size_t i = 0; i < count; ++i) *records[i] = formed[i];
  return static_cast<int>(count);
}

}  // namespace framelens
