#include "records.h"

#include "client/coco_names.h"
#include "client/track_ids.h"

namespace framelens::python {

namespace py = pybind11;

namespace {

struct RecordTypes {
  py::object detection;
  py::object face;
  py::object vehicle;
};

// Created at import and kept until the process ends: the interpreter may be gone by the time
// static destructors run, so these references are never dropped.
RecordTypes& record_types() {
  static auto* types = new RecordTypes();
  return *types;
}

py::object named_tuple(py::module_& module, const char* name,
                       std::initializer_list<const char*> fields, const char* doc) {
  py::list field_names;
  for (const char* field : fields) field_names.append(field);
  py::object type = py::module_::import("collections")
                        .attr("namedtuple")(name, field_names, py::arg("module") = "framelens");
  type.attr("__doc__") = doc;
  module.attr(name) = type;
  return type;
}

}  // namespace

void define_record_types(py::module_& module) {
  RecordTypes& types = record_types();
  types.detection = named_tuple(
      module, "Detection",
      {"x", "y", "width", "height", "confidence", "class_id", "class_name", "track_id",
       "raw_track_id"},
      "One object found by Camera.detect, in frame pixels (top-left corner and size).\n\n"
      "confidence is the score, 0 to 1 in steps of 0.001; class_id the COCO class (trucks are "
      "reported as cars, 2) and class_name its name. On a tracking camera track_id is the "
      "object's track, unpacked from raw_track_id, the record's packed value class * 100000000 "
      "+ track (modulo 2**32); without tracking track_id is None.");
  types.face = named_tuple(
      module, "Face", {"jpeg", "name", "landmarks", "size", "track_id"},
      "One face captured by Camera.detect_faces.\n\n"
      "jpeg holds the snapshot's JPEG file (the face crop), name the library's name for it, "
      "'x1-y1-x2-y2-x3-y3_w-h'; landmarks the three landmarks it carries ((x, y) relative to the "
      "snapshot's top-left corner) and size the snapshot's (width, height). track_id is the "
      "face's track when the call tracked faces, else 0.");
  types.vehicle = named_tuple(
      module, "Vehicle", {"x", "y", "width", "height", "kind"},
      "One object found by Camera.detect_parking, in frame pixels (top-left corner and size). "
      "kind is 0 for a car, bus or truck and 3 for anything else.");
}

py::object detection_object(const DetectionRecord& record, bool tracking) {
  const py::object track =
      tracking ? py::object(py::int_(app::unpack_track(record.track_id, record.class_id)))
               : py::object(py::none());
  return record_types().detection(record.x, record.y, record.width, record.height,
                                  record.confidence / 1000.0, record.class_id,
                                  app::coco_class_name(record.class_id), track, record.track_id);
}

py::object face_object(const FaceSlotContents& face) {
  const auto& points = face.parsed.landmarks;
  const py::tuple landmarks = py::make_tuple(py::make_tuple(points[0].x, points[0].y),
                                             py::make_tuple(points[1].x, points[1].y),
                                             py::make_tuple(points[2].x, points[2].y));
  const py::bytes jpeg(reinterpret_cast<const char*>(face.jpeg.data()), face.jpeg.size());
  return record_types().face(jpeg, face.name, landmarks,
                             py::make_tuple(face.parsed.width, face.parsed.height), face.track_id);
}

py::object vehicle_object(const ParkingRecord& record) {
  return record_types().vehicle(record.x, record.y, record.width, record.height, record.kind);
}

}  // namespace framelens::python
