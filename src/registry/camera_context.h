// Everything the library keeps for one camera.
#ifndef FRAMELENS_REGISTRY_CAMERA_CONTEXT_H
#define FRAMELENS_REGISTRY_CAMERA_CONTEXT_H

#include <atomic>
#include <mutex>

#include "components/darknet/detector.h"
#include "components/scrfd/scrfd.h"
#include "components/tracking/flow_tracker.h"
#include "components/tracking/kalman_tracker.h"
#include "components/yolov6/yolov6.h"

namespace framelens {

// Settings of every camera's face tracker.
struct KalmanTrackerSettings {
  static constexpr int kMaxTracks = 1000;
  static constexpr int kCountThreshold = 3;
  static constexpr float kMaxDistance = 40.0f;
  static constexpr int kMaxWidth = 10000;
  static constexpr int kMaxHeight = 10000;
};

// Models are owned through plain pointers, each with its loaded flag. They are created only by
// updatecam and released only by initcam (the detector); registry teardown leaves them alone.
//
// Each pipeline has a mutex, held by its detection entry point from after the lookup to its
// return and by initcam/updatecam (after the registry lock) while they publish or release that
// pipeline's model: a model is never released under a running detection, and two detections
// of one camera never interleave on its trackers. The two flags that updatecam writes without
// waiting for a detection are atomic.
struct CameraContext {
  Detector* detector = nullptr;
  bool detector_loaded = false;
  std::atomic<bool> flow_primed{false};
  std::atomic<bool> tracking_enabled{false};
  FlowTracker flow_tracker;
  KalmanTracker kalman_tracker{KalmanTrackerSettings::kMaxTracks,
                               KalmanTrackerSettings::kCountThreshold,
                               KalmanTrackerSettings::kMaxDistance,
                               KalmanTrackerSettings::kMaxWidth, KalmanTrackerSettings::kMaxHeight};
  SCRFD* face_detector = nullptr;
  bool face_detector_loaded = false;
  YOLOv6* parking_detector = nullptr;
  bool parking_detector_loaded = false;

  std::mutex object_pipeline;   // detector, flow_tracker
  std::mutex face_pipeline;     // face_detector, kalman_tracker
  std::mutex parking_pipeline;  // parking_detector
};

}  // namespace framelens

#endif  // FRAMELENS_REGISTRY_CAMERA_CONTEXT_H
