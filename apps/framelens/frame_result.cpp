#include "frame_result.h"

namespace framelens::app {

std::uint32_t unpack_track(std::uint32_t packed_track_id, std::uint32_t class_id) {
  return packed_track_id - class_id * kTrackIdsPerClass;  // unsigned: modulo 2^32
}

ObjectResult object_from_record(const DetectionRecord& record, bool tracking) {
  ObjectResult object;
  object.box = cv::Rect(static_cast<int>(record.x), static_cast<int>(record.y),
                        static_cast<int>(record.width), static_cast<int>(record.height));
  object.confidence_permille = record.confidence;
  object.class_id = record.class_id;
  object.raw_track_id = record.track_id;
  if (tracking) object.track = unpack_track(record.track_id, record.class_id);
  return object;
}

bool meets_confidence(const ObjectResult& object, double percent) {
  // Compared in per mille, the unit the library reports, so 87.5 % keeps 875 exactly.
  return static_cast<double>(object.confidence_permille) >= percent * 10.0;
}

const char* vehicle_kind_name(int kind) {
  switch (kind) {
    case 0:
      return "vehicle";
    case 3:
      return "other";
    default:
      return "unknown";
  }
}

}  // namespace framelens::app
