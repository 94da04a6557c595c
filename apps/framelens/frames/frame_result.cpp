#include "frames/frame_result.h"

namespace framelens::app {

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
