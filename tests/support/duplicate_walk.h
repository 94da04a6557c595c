// The duplicate suppression written the plain way, for comparing the library's walk against.
#ifndef FRAMELENS_TESTS_SUPPORT_DUPLICATE_WALK_H
#define FRAMELENS_TESTS_SUPPORT_DUPLICATE_WALK_H

#include <cstring>
#include <vector>

#include "detect/overlap.h"

namespace framelens::testing {

// Each detection in order against every survivor so far, pair by pair through is_duplicate_of.
inline std::vector<bbox_t> walk_pair_by_pair(const std::vector<bbox_t>& detections) {
  std::vector<bbox_t> survivors;
  for (const bbox_t& candidate : detections) {
    bool dropped = false;
    for (const bbox_t& kept : survivors) dropped = dropped || is_duplicate_of(candidate, kept);
    if (!dropped) survivors.push_back(candidate);
  }
  return survivors;
}

// The same records, byte for byte, in the same order.
inline bool same_boxes(const std::vector<bbox_t>& a, const std::vector<bbox_t>& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(bbox_t)) == 0;
}

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_DUPLICATE_WALK_H
