// Face tracks in source time, for recorded sources: which face box of a frame is which face,
// decided from the boxes and the frames' times alone, so that the tracks of a file are the same
// however fast the machine analyses it. Pure bookkeeping, free of I/O and of the library.
#ifndef FRAMELENS_APP_SOURCE_FACE_TRACKER_H
#define FRAMELENS_APP_SOURCE_FACE_TRACKER_H

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core/types.hpp>

namespace framelens::app {

struct SourceFaceTrackerRules {
  // A face box belongs to a track when it overlaps the track's predicted box by at least this
  // intersection over union...
  double min_overlap = 0.2;
  // ...or when its centre lies within this share of the predicted box's mean side from the
  // predicted centre (a small fast face may not overlap its last place at all).
  double max_centre_distance = 0.6;
  // A new track is confirmed, and its faces get its id, once it was matched on this many
  // analysed frames in a row.
  int confirm_frames = 2;
  // A confirmed track not matched for longer than this ends; its id is never given again. In
  // the unit of the times given to observe: milliseconds of source time, or frames for
  // sources without times (images), which are then given their frame numbers.
  double expiry = 1000.0;
};

class SourceFaceTracker {
 public:
  explicit SourceFaceTracker(SourceFaceTrackerRules rules = {}) : rules_(rules) {}

  // Takes the face boxes of one analysed frame at time_ms (source time, or the frame number for
  // sources without times; never decreasing) and
  // returns for each box its track id: 1, 2, ... in the order tracks are confirmed, or none for
  // a box whose track is not confirmed yet. A missing box (nullopt) is a face that could not
  // be placed in the frame: it gets no id and no track.
  std::vector<std::optional<std::uint32_t>> observe(
      double time_ms, const std::vector<std::optional<cv::Rect>>& boxes);

  std::size_t open_tracks() const { return tracks_.size(); }

 private:
  struct Track {
    cv::Rect2d box;        // as last matched
    cv::Point2d velocity;  // of the box's centre, pixels per millisecond of source time
    double last_time_ms = 0.0;
    int hits = 0;          // frames matched in a row while tentative
    std::uint32_t id = 0;  // 0 while tentative
  };

  cv::Rect2d predicted(const Track& track, double time_ms) const;

  SourceFaceTrackerRules rules_;
  std::vector<Track> tracks_;  // in order of birth
  std::uint32_t next_id_ = 1;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_SOURCE_FACE_TRACKER_H
