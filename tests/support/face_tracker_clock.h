// A camera's face tracker on a clock that the test moves, so that track expiry follows the
// calls of the test (for example a clip's frame times) rather than how loaded the machine is.
#ifndef FRAMELENS_TESTS_SUPPORT_FACE_TRACKER_CLOCK_H
#define FRAMELENS_TESTS_SUPPORT_FACE_TRACKER_CLOCK_H

#include <chrono>
#include <memory>
#include <mutex>

#include "registry/camera_context.h"

namespace framelens::testing {

class SteppedClock {
 public:
  KalmanTracker::Clock::time_point now() const { return *now_; }
  void advance(std::chrono::milliseconds step) { *now_ += step; }
  // A source reading this clock; it stays valid after the clock object is gone.
  KalmanTracker::ClockSource source() const {
    return [now = now_] { return *now; };
  }

 private:
  std::shared_ptr<KalmanTracker::Clock::time_point> now_ =
      std::make_shared<KalmanTracker::Clock::time_point>(KalmanTracker::Clock::now());
};

// Gives the context a fresh face tracker with the camera's usual settings on `clock`.
inline void put_face_tracker_on(CameraContext& context, const SteppedClock& clock) {
  std::lock_guard<std::mutex> guard(context.faces.pipeline);
  context.kalman_tracker =
      KalmanTracker(KalmanTrackerSettings::kMaxTracks, KalmanTrackerSettings::kCountThreshold,
                    KalmanTrackerSettings::kMaxDistance, KalmanTrackerSettings::kMaxWidth,
                    KalmanTrackerSettings::kMaxHeight, clock.source());
}

}  // namespace framelens::testing

#endif  // FRAMELENS_TESTS_SUPPORT_FACE_TRACKER_CLOCK_H
