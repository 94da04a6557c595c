// Turning the parking-lot detector's boxes into the host's records. Pure: no model, no I/O, so
// it is tested and fuzzed on chosen boxes.
#ifndef FRAMELENS_PARKING_PARKING_RECORDS_H
#define FRAMELENS_PARKING_PARKING_RECORDS_H

#include <cstddef>
#include <vector>

#include "components/boxes/lite_types.h"
#include "framelens/framelens.h"

namespace framelens {

// Smallest width and smallest height kept, in whole pixels (50 passes, 49 does not).
constexpr int kMinParkingSide = 50;
// Kinds reported to the host.
constexpr int kParkingKindVehicle = 0;  // car, bus or truck
constexpr int kParkingKindOther = 3;

// kParkingKindVehicle for the COCO labels car (2), bus (5) and truck (7), else kParkingKindOther.
int parking_kind_of_label(unsigned int label);

// The record of one detection, or false when the detection is not reported: its valid flag is
// clear, or its width or height (edge difference in single precision, truncated toward zero) is
// below kMinParkingSide. x and y are x1 and y1 each truncated toward zero by itself.
//
// A detection whose x1, y1, width or height difference is not a finite value that fits a
// 32-bit integer after truncation (NaN, an infinite edge, or an edge of several billion pixels)
// is not reported either: no real frame has such a box, and converting such a value to an
// integer has no defined result. `record` is written only when the result is true.
bool make_parking_record(const Boxf& detection, ParkingRecord& record);

// Writes the reportable detections, in the given order, through records[0], records[1], ...
// and stops after kParkingRecords; detections after the last written one are not looked at.
// Returns the number written. Records behind it are not touched; nothing is sorted or merged.
int write_parking_records(const Boxf* detections, std::size_t count, ParkingRecord* const* records);
inline int write_parking_records(const std::vector<Boxf>& detections,
                                 ParkingRecord* const* records) {
  return write_parking_records(detections.data(), detections.size(), records);
}

}  // namespace framelens

#endif  // FRAMELENS_PARKING_PARKING_RECORDS_H
