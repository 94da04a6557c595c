/*
 * Recovers a track number from a packed id by subtracting the class's share.
 */
#include "client/track_ids.h"

#include "framelens/framelens.h"

namespace framelens::app {

std::uint32_t unpack_track(std::uint32_t packed_track_id, std::uint32_t class_id) {
  return packed_track_id - class_id * kTrackIdsPerClass;  // unsigned: modulo 2^32
}

}  // namespace framelens::app
