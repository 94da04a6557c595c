#include "detect/detect.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "detect/detect_output.h"
#include "detect/overlap.h"
#include "platform/stdout_log.h"

namespace framelens {

namespace {

constexpr float kScoreThreshold = 0.25f;
// Track ids: the detector's history of the last 5 frames, matching centres closer than 40 px.
constexpr bool kChangeHistory = true;
constexpr int kFramesStory = 5;
constexpr int kMaxTrackDistance = 40;

}  // namespace

int detect(LibraryState& state, cv::Mat frame, int camera_id, DetectionRecord** records) {
  try {
    // The registry lock covers the lookup only; the camera's object pipeline lock then keeps
    // initcam from releasing this detector under us and keeps a second detect of the camera
    // off its trackers until we return.
    CameraContext& context = lookup_camera(state, camera_id);
    std::lock_guard<std::mutex> pipeline(context.objects.pipeline);
    if (!context.objects.loaded) return 0;
    Detector& detector = *context.objects.model;

    // Every component receives a header that shares the host's pixels: no copy of the frame.
    std::vector<bbox_t> survivors = suppress_duplicates(detector.detect(frame, kScoreThreshold));
    fold_truck_into_car(survivors);

    if (context.tracking_enabled && !survivors.empty()) {
      if (!context.flow_primed) {
        // After each clear of flow_primed the boxes held since the last seed, followed onto
        // this frame, stand in for the frame's own detections.
        survivors = context.flow_tracker.advance(frame);
        context.flow_primed = true;
      } else {
        context.flow_tracker.seed(frame, survivors);
      }
      survivors = detector.tracking_id(survivors, kChangeHistory, kFramesStory, kMaxTrackDistance);
      for (bbox_t& box : survivors) box.track_id = pack_track_id(box.class_id, box.track_id);
    }

    return write_records(survivors, records);
  } catch (const std::exception&) {
    log_line("error vector ");
    return 0;
  }
}

}  // namespace framelens
