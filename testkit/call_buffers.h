// The caller's side of detect and detect_parking_lot: as many records as the interface declares,
// with the pointer array the calls take (testkit/face_snapshots.h has the face slots).
#ifndef FRAMELENS_TESTKIT_CALL_BUFFERS_H
#define FRAMELENS_TESTKIT_CALL_BUFFERS_H

#include <cstddef>
#include <vector>

#include "framelens/framelens.h"

namespace framelens::testing {

template <typename Record, int kCount>
struct RecordBuffers {
  RecordBuffers() : storage(kCount), pointers(kCount) {
    for (std::size_t i = 0; i < storage.size(); ++i) pointers[i] = &storage[i];
  }
  std::vector<Record> storage;
  std::vector<Record*> pointers;
  Record** data() { return pointers.data(); }
};

using DetectionRecords = RecordBuffers<DetectionRecord, kDetectionRecords>;
using ParkingRecords = RecordBuffers<ParkingRecord, kParkingRecords>;

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTKIT_CALL_BUFFERS_H
