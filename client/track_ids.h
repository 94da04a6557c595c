// Track ids in the object records: the library packs the class and the track into one number.
#ifndef FRAMELENS_CLIENT_TRACK_IDS_H
#define FRAMELENS_CLIENT_TRACK_IDS_H

#include <cstdint>

namespace framelens::app {

// The library packs class * kTrackIdsPerClass + track into track_id, modulo 2^32. The record also
// holds the class, so the track comes back exactly by taking the class part away again, modulo
// 2^32; for classes below 43 (no wrap) this is track_id % kTrackIdsPerClass.
std::uint32_t unpack_track(std::uint32_t packed_track_id, std::uint32_t class_id);

}  // namespace framelens::app

#endif  // FRAMELENS_CLIENT_TRACK_IDS_H
