#include "components/tracking/kalman_tracker.h"

#include <limits>
#include <utility>

namespace framelens {

namespace {

// Filter state: centre x, centre y, width, height and their changes per call; the measurement
// is the matched box's centre and size. The noise levels suit detector boxes that jitter by a
// couple of pixels on objects that move up to a few tens of pixels per call.
constexpr int kStateSize = 8;
constexpr int kMeasurementSize = 4;
constexpr float kMeasurementNoise = 4.0f;          // (2 px)^2
constexpr float kPositionProcessNoise = 1.0f;      // px^2 per call
constexpr float kVelocityProcessNoise = 0.5f;      // (px per call)^2 per call
constexpr float kInitialVelocityVariance = 25.0f;  // (5 px per call)^2

void configure_filter(cv::KalmanFilter& filter) {
  filter.init(kStateSize, kMeasurementSize, 0, CV_32F);
  cv::setIdentity(filter.transitionMatrix);
  for (int i = 0; i < kMeasurementSize; ++i) {
    filter.transitionMatrix.at<float>(i, i + kMeasurementSize) = 1.0f;
  }
  filter.measurementMatrix.setTo(0.0f);
  for (int i = 0; i < kMeasurementSize; ++i) filter.measurementMatrix.at<float>(i, i) = 1.0f;
  filter.processNoiseCov.setTo(0.0f);
  for (int i = 0; i < kStateSize; ++i) {
    filter.processNoiseCov.at<float>(i, i) =
        i < kMeasurementSize ? kPositionProcessNoise : kVelocityProcessNoise;
  }
  cv::setIdentity(filter.measurementNoiseCov, cv::Scalar::all(kMeasurementNoise));
}

}  // namespace

KalmanTracker::KalmanTracker(int max_tracks, int count_threshold, float max_distance, int max_width,
                             int max_height, ClockSource clock)
    : max_tracks_(max_tracks),
      count_threshold_(count_threshold),
      max_distance_(max_distance),
      max_width_(max_width),
      max_height_(max_height),
      clock_(clock ? std::move(clock) : ClockSource(Clock::now)),
      measurement_(kMeasurementSize, 1, CV_32F) {}

std::vector<bbox_t> KalmanTracker::track(std::vector<bbox_t> boxes) {
  const Clock::time_point now = clock_();

  // Expire, then predict every live track one call ahead.
  track_items_.clear();
  track_slots_.clear();
  for (int s = 0; s < static_cast<int>(slots_.size()); ++s) {
    Track& track = slots_[s];
    track.opened_now = false;
    track.matched_now = false;
    if (!track.live) continue;
    if (now - track.last_match >= kExpiry) {
      track.live = false;
      continue;
    }
    const cv::Mat& predicted = track.filter.predict();
    track_items_.push_back(
        {cv::Point2f(predicted.at<float>(0), predicted.at<float>(1)), track.box.class_id});
    track_slots_.push_back(s);
  }

  box_items_.clear();
  for (const bbox_t& box : boxes) box_items_.push_back({box_centre(box), box.class_id});
  matcher_.match(box_items_, track_items_, max_distance_, track_of_box_);

  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (track_of_box_[b] >= 0) correct_track(slots_[track_slots_[track_of_box_[b]]], boxes[b], now);
  }
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    if (track_of_box_[b] >= 0) continue;
    const int slot = free_slot();
    if (slot < 0) break;
    open_track(slots_[slot], boxes[b], now);
  }

  std::vector<bbox_t> confirmed;
  for (Track& track : slots_) {
    if (!track.live || track.opened_now) continue;
    if (!track.matched_now && track.matches < count_threshold_) continue;
    if (track.id == 0) track.id = take_id();
    bbox_t out = track.box;
    const cv::Mat& state = track.filter.statePost;
    set_box_from_estimate(out, state.at<float>(0), state.at<float>(1), state.at<float>(2),
                          state.at<float>(3), max_width_, max_height_);
    out.track_id = track.id;
    confirmed.push_back(out);
  }
  return confirmed;
}

void KalmanTracker::open_track(Track& track, const bbox_t& box, Clock::time_point now) {
  if (track.filter.statePost.empty()) configure_filter(track.filter);
  const cv::Point2f centre = box_centre(box);
  track.filter.statePost.setTo(0.0f);
  track.filter.statePost.at<float>(0) = centre.x;
  track.filter.statePost.at<float>(1) = centre.y;
  track.filter.statePost.at<float>(2) = static_cast<float>(box.width);
  track.filter.statePost.at<float>(3) = static_cast<float>(box.height);
  track.filter.errorCovPost.setTo(0.0f);
  for (int i = 0; i < kStateSize; ++i) {
    track.filter.errorCovPost.at<float>(i, i) =
        i < kMeasurementSize ? kMeasurementNoise : kInitialVelocityVariance;
  }
  track.live = true;
  track.opened_now = true;
  track.matched_now = true;
  track.id = 0;
  track.matches = 1;
  track.last_match = now;
  track.box = box;
}

void KalmanTracker::correct_track(Track& track, const bbox_t& box, Clock::time_point now) {
  const cv::Point2f centre = box_centre(box);
  measurement_.at<float>(0) = centre.x;
  measurement_.at<float>(1) = centre.y;
  measurement_.at<float>(2) = static_cast<float>(box.width);
  measurement_.at<float>(3) = static_cast<float>(box.height);
  track.filter.correct(measurement_);
  track.matched_now = true;
  ++track.matches;
  track.last_match = now;
  track.box = box;
}

int KalmanTracker::free_slot() {
  for (int s = 0; s < static_cast<int>(slots_.size()); ++s) {
    if (!slots_[s].live) return s;
  }
  if (static_cast<int>(slots_.size()) >= max_tracks_) return -1;
  slots_.emplace_back();
  return static_cast<int>(slots_.size()) - 1;
}

unsigned int KalmanTracker::take_id() {
  const unsigned int id = next_id_;
  next_id_ = next_id_ == std::numeric_limits<unsigned int>::max() ? 1 : next_id_ + 1;
  return id;
}

}  // namespace framelens
