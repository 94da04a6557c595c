// The pairwise duplicate test of object detection and the suppression walk built on it.
#ifndef FRAMELENS_DETECT_OVERLAP_H
#define FRAMELENS_DETECT_OVERLAP_H

#include <vector>

#include "components/boxes/bbox.h"

namespace framelens {

// True when candidate duplicates kept: boxes of different classes where one lies inside, or
// nearly inside (within 15 % of its own width on every side), the other, or where the lower
// middle of a class-0 box lies strictly inside the other box. Boxes of one class never
// duplicate each other. All sums and comparisons are unsigned 32-bit; the test is symmetric.
// No state, no allocation, no calls.
bool is_duplicate_of(bbox_t candidate, bbox_t kept);

// Walks detections in their order and keeps each box that is no duplicate of a box kept before
// it (dropped boxes are never compared again), so the earliest box wins every conflict. The
// survivors keep their relative order and their detector class numbers.
std::vector<bbox_t> suppress_duplicates(const std::vector<bbox_t>& detections);

}  // namespace framelens

#endif  // FRAMELENS_DETECT_OVERLAP_H
