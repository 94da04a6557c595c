// Tracks boxes across calls with one Kalman filter per track, matched by centre distance
// within a class.
#ifndef FRAMELENS_COMPONENTS_KALMAN_TRACKER_H
#define FRAMELENS_COMPONENTS_KALMAN_TRACKER_H

#include <chrono>
#include <functional>
#include <vector>

#include "components/bbox.h"

namespace framelens {

class KalmanTracker {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockSource = std::function<Clock::time_point()>;

  // A track unmatched for this long is dropped.
  static constexpr std::chrono::milliseconds kExpiry{500};

  KalmanTracker(int max_tracks, int count_threshold, float max_distance, int max_width,
                int max_height, ClockSource clock = Clock::now);

  // Matches each box to the nearest live track of its class_id or opens a track; returns one
  // box per confirmed track in slot order: the box last matched to it with x, y, width, height
  // from the filter and track_id set (1, 2, ... fixed when first returned).
  std::vector<bbox_t> track(std::vector<bbox_t> boxes);

 private:
  int max_tracks_;
  int count_threshold_;
  float max_distance_;
  int max_width_;
  int max_height_;
  ClockSource clock_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_KALMAN_TRACKER_H
