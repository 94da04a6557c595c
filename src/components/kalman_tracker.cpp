#include "components/kalman_tracker.h"

#include <stdexcept>

namespace framelens {

KalmanTracker::KalmanTracker(int max_tracks, int count_threshold, float max_distance,
                             int max_width, int max_height, ClockSource clock)
    : max_tracks_(max_tracks),
      count_threshold_(count_threshold),
      max_distance_(max_distance),
      max_width_(max_width),
      max_height_(max_height),
      clock_(std::move(clock)) {}

std::vector<bbox_t> KalmanTracker::track(std::vector<bbox_t>) {
  throw std::logic_error("KalmanTracker::track: not built yet");
}

}  // namespace framelens
