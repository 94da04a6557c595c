// The records the module returns, as named tuples of the module (framelens.Detection, Face,
// Vehicle), made from what the library wrote into the host's storage.
#ifndef FRAMELENS_PYTHON_RECORDS_H
#define FRAMELENS_PYTHON_RECORDS_H

#include <optional>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "client/face_snapshots.h"
#include "framelens/framelens.h"

namespace framelens::python {

// Creates the three types and adds them to the module; done once, when it is imported.
void define_record_types(pybind11::module_& module);

// tracking: the camera tracks objects, so the packed track id is unpacked into track_id.
pybind11::object detection_object(const DetectionRecord& record, bool tracking);

// One filled face slot, read while the library's storage was still held.
struct FaceSlotContents {
  std::vector<unsigned char> jpeg;  // the base64 text decoded
  std::string name;
  app::SnapshotName parsed;
  int track_id = 0;
};
pybind11::object face_object(const FaceSlotContents& face);

pybind11::object vehicle_object(const ParkingRecord& record);

}  // namespace framelens::python

#endif  // FRAMELENS_PYTHON_RECORDS_H
