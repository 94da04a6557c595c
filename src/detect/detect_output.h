// The steps of object detection after the overlap suppression: the class fold, the packing of
// class and track into one id, and the records handed to the host.
#ifndef FRAMELENS_DETECT_DETECT_OUTPUT_H
#define FRAMELENS_DETECT_DETECT_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "components/boxes/bbox.h"
#include "framelens/framelens.h"

namespace framelens {

inline constexpr unsigned int kTruckClass = 7;
inline constexpr unsigned int kCarClass = 2;

// Reports trucks as cars: every class 7 becomes class 2, nothing else changes.
void fold_truck_into_car(std::vector<bbox_t>& boxes);

// class_id * kTrackIdsPerClass + track_id in unsigned 32-bit arithmetic, modulo 2^32: the product
// alone leaves 32 bits from class 43 on, and then the value wraps.
std::uint32_t pack_track_id(std::uint32_t class_id, std::uint32_t track_id);

// The score in per mille: score * 1000 as a single-precision product, truncated toward zero
// (0.26f gives 260, where a double product would give 259). NaN gives 0; values beyond the
// int32 range saturate.
std::int32_t confidence_per_mille(float score);

// The record of one box: its corner, size, class and track id bit for bit, and its confidence.
DetectionRecord to_record(const bbox_t& box);

// Writes the records of the first kDetectionRecords boxes into *records[0], *records[1], ...
// and returns how many were written. All records are formed before the first is written, so a
// failure (allocation) leaves every host record untouched.
int write_records(const std::vector<bbox_t>& boxes, DetectionRecord** records);

}  // namespace framelens

#endif  // FRAMELENS_DETECT_DETECT_OUTPUT_H
