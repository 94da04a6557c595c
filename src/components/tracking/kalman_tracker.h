// Tracks boxes across calls with one Kalman filter per track, matched by centre distance
// within a class.
#ifndef FRAMELENS_COMPONENTS_KALMAN_TRACKER_H
#define FRAMELENS_COMPONENTS_KALMAN_TRACKER_H

#include <chrono>
#include <functional>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/video/tracking.hpp>

#include "components/boxes/bbox.h"
#include "components/tracking/track_bookkeeping.h"

namespace framelens {

// Each call first drops the tracks whose last match is kExpiry or more in the past, then moves
// every live track one step ahead with its filter and matches the boxes to the predicted
// centres (same class_id, centre distance at most max_distance, closest pairs first, one box
// per track). A matched track takes the box and corrects its filter with it; a box left over
// opens a track in the lowest free slot, while fewer than max_tracks are live, and is not
// returned in this call.
//
// A live track is returned when it was matched in this call (and did not open in it), or,
// unmatched, when it has been matched count_threshold times or more in all: an established
// track coasts on its prediction with the box last matched to it until it expires, while a
// young one that misses a call is held back (it stays matchable until it expires). Thus an
// object seen on two calls in a row is returned from the second on, whatever count_threshold.
class KalmanTracker {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockSource = std::function<Clock::time_point()>;

  // A track unmatched for this long is dropped.
  static constexpr std::chrono::milliseconds kExpiry{500};

  KalmanTracker(int max_tracks, int count_threshold, float max_distance, int max_width,
                int max_height, ClockSource clock = Clock::now);

  // Copies would share the filter matrices (cv::Mat copies are shallow); moving is fine.
  KalmanTracker(const KalmanTracker&) = delete;
  KalmanTracker& operator=(const KalmanTracker&) = delete;
  KalmanTracker(KalmanTracker&&) = default;
  KalmanTracker& operator=(KalmanTracker&&) = default;

  // Matches each box to the nearest live track of its class_id or opens a track; returns one
  // box per confirmed track in slot order: the box last matched to it with x, y, width, height
  // from the filter and track_id set (1, 2, ... fixed when first returned).
  std::vector<bbox_t> track(std::vector<bbox_t> boxes);

 private:
  struct Track {
    bool live = false;
    bool opened_now = false;
    bool matched_now = false;
    unsigned int id = 0;  // 0 until the track is first returned
    long long matches = 0;
    Clock::time_point last_match{};
    bbox_t box{};  // the box last matched to the track
    cv::KalmanFilter filter;
  };

  // Starts a filter (or restarts a reused one) at box, with no motion.
  void open_track(Track& track, const bbox_t& box, Clock::time_point now);
  void correct_track(Track& track, const bbox_t& box, Clock::time_point now);
  // Index of the lowest free slot, growing the slots up to max_tracks_; -1 when all are live.
  int free_slot();
  unsigned int take_id();

  int max_tracks_;
  int count_threshold_;
  float max_distance_;
  int max_width_;
  int max_height_;
  ClockSource clock_;

  std::vector<Track> slots_;
  unsigned int next_id_ = 1;

  // Scratch space kept across calls.
  CentreMatcher matcher_;
  std::vector<MatchItem> box_items_;
  std::vector<MatchItem> track_items_;
  std::vector<int> track_slots_;
  std::vector<int> track_of_box_;
  cv::Mat measurement_;
};

}  // namespace framelens

#endif  // FRAMELENS_COMPONENTS_KALMAN_TRACKER_H
