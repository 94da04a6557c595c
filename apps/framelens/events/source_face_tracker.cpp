#include "events/source_face_tracker.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace framelens::app {

namespace {

cv::Point2d centre_of(const cv::Rect2d& box) {
  return {box.x + box.width / 2.0, box.y + box.height / 2.0};
}

double overlap(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double common = (a & b).area();
  const double either = a.area() + b.area() - common;
  return either > 0.0 ? common / either : 0.0;
}

// How well a box fits a track's prediction: the overlap when there is one (higher is better),
// else minus the centre distance in units of the predicted box's mean side; nullopt when the box
// is too far to be that face.
std::optional<double> fit(const cv::Rect2d& prediction, const cv::Rect2d& box,
                          const SourceFaceTrackerRules& rules) {
  const double shared = overlap(prediction, box);
  if (shared >= rules.min_overlap) return shared;
  const double side = (prediction.width + prediction.height) / 2.0;
  if (side <= 0.0) return std::nullopt;
  const cv::Point2d gap = centre_of(prediction) - centre_of(box);
  const double distance = std::hypot(gap.x, gap.y) / side;
  if (distance > rules.max_centre_distance) return std::nullopt;
  return -distance;
}

}  // namespace

cv::Rect2d SourceFaceTracker::predicted(const Track& track, double time_ms) const {
  const double elapsed = std::max(0.0, time_ms - track.last_time_ms);
  cv::Rect2d box = track.box;
  box.x += track.velocity.x * elapsed;
  box.y += track.velocity.y * elapsed;
  return box;
}

std::vector<std::optional<std::uint32_t>> SourceFaceTracker::observe(
    double time_ms, const std::vector<std::optional<cv::Rect>>& boxes) {
  // A track away for longer than the expiry is over before this frame is looked at.
  tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                               [&](const Track& track) {
                                 return time_ms - track.last_time_ms > rules_.expiry;
                               }),
                tracks_.end());
  // Every candidate pair, best fit first; ties go to the older track and the earlier box, so
  // the outcome depends on nothing but the boxes and the times.
  struct Pair {
    double fit;
    std::size_t track;
    std::size_t box;
  };
  std::vector<Pair> pairs;
  for (std::size_t t = 0; t < tracks_.size(); ++t) {
    const cv::Rect2d prediction = predicted(tracks_[t], time_ms);
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      if (!boxes[b]) continue;
      if (const auto quality = fit(prediction, cv::Rect2d(*boxes[b]), rules_)) {
        pairs.push_back({*quality, t, b});
      }
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return std::tie(b.fit, a.track, a.box) < std::tie(a.fit, b.track, b.box);
  });
  std::vector<std::optional<std::size_t>> track_of_box(boxes.size());
  std::vector<bool> track_matched(tracks_.size(), false);
  for (const Pair& pair : pairs) {
    if (track_matched[pair.track] || track_of_box[pair.box]) continue;
    track_matched[pair.track] = true;
    track_of_box[pair.box] = pair.track;
  }

  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (!track_of_box[b]) continue;
    Track& track = tracks_[*track_of_box[b]];
    const cv::Rect2d box(*boxes[b]);
    const double elapsed = time_ms - track.last_time_ms;
    if (elapsed > 0.0) {
      const cv::Point2d step = (centre_of(box) - centre_of(track.box)) / elapsed;
      // Smoothed, so that one jittery box does not throw the next prediction off.
      track.velocity = track.hits > 1 || track.id != 0 ? (track.velocity + step) / 2.0 : step;
    }
    track.box = box;
    track.last_time_ms = time_ms;
    ++track.hits;
    if (track.id == 0 && track.hits >= rules_.confirm_frames) track.id = next_id_++;
  }

  // Tentative tracks must be matched on every frame until confirmed; confirmed ones live on
  // unmatched up to the expiry (checked when the next frame comes).
  std::vector<std::size_t> renumbered(tracks_.size());
  std::vector<Track> kept;
  for (std::size_t t = 0; t < tracks_.size(); ++t) {
    renumbered[t] = kept.size();
    if (track_matched[t] || tracks_[t].id != 0) kept.push_back(tracks_[t]);
  }
  std::vector<std::optional<std::uint32_t>> ids(boxes.size());
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (track_of_box[b]) {
      const Track& track = kept[renumbered[*track_of_box[b]]];
      if (track.id != 0) ids[b] = track.id;
    }
  }
  tracks_ = std::move(kept);

  // Boxes no track took start tentative tracks (confirmed at once when one frame suffices).
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (!boxes[b] || track_of_box[b]) continue;
    Track track;
    track.box = cv::Rect2d(*boxes[b]);
    track.last_time_ms = time_ms;
    track.hits = 1;
    if (rules_.confirm_frames <= 1) {
      track.id = next_id_++;
      ids[b] = track.id;
    }
    tracks_.push_back(track);
  }
  return ids;
}

}  // namespace framelens::app
