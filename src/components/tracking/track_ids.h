// Track ids from a short history of recent frames, as the Detector hands them out.
#ifndef FRAMELENS_COMPONENTS_TRACK_IDS_H
#define FRAMELENS_COMPONENTS_TRACK_IDS_H

#include <cstddef>
#include <deque>
#include <vector>

#include "components/boxes/bbox.h"

namespace framelens {

// Recent frames' boxes with their ids, oldest first.
using TrackHistory = std::deque<std::vector<bbox_t>>;

// Sets the track_id of every box, keeping the boxes' order. Only the last `window` frames of
// history are looked at, newest first. In each such frame, the pairs of a box still without id
// and an earlier box of the same class whose centres lie closer than max_dist are taken nearest
// first (ties in box order); a box takes the id of its pair's earlier box unless it already has
// an id or that id went to another box of this frame. So a box keeps the id of the nearest
// same-class box of the most recent frame that has one free for it, and two boxes of one frame
// never share an id. Boxes left over get new ids from next_id on, which is advanced past them.
std::vector<bbox_t> assign_track_ids(std::vector<bbox_t> boxes, const TrackHistory& history,
                                     std::size_t window, double max_dist, unsigned int& next_id);

// Appends a frame's boxes to history and drops the oldest frames beyond `window`.
void remember_frame(TrackHistory& history, const std::vector<bbox_t>& boxes, std::size_t window);

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_TRACK_IDS_H
