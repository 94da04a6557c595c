// Everything the library keeps for one camera.
#ifndef FRAMELENS_REGISTRY_CAMERA_CONTEXT_H
#define FRAMELENS_REGISTRY_CAMERA_CONTEXT_H

#include <atomic>

#include "components/darknet/detector.h"
#include "components/scrfd/scrfd.h"
#include "components/tracking/flow_tracker.h"
#include "components/tracking/kalman_tracker.h"
#include "components/yolov6/yolov6.h"
#include "registry/model_slot.h"

namespace framelens {

// Settings of every camera's face tracker.
struct KalmanTrackerSettings {
  static constexpr int kMaxTracks = 1000;
  static constexpr int kCountThreshold = 3;
  static constexpr float kMaxDistance = 40.0f;
  static constexpr int kMaxWidth = 10000;
  static constexpr int kMaxHeight = 10000;
};

// Each model is a ModelSlot: a plain owning pointer with its loaded flag, and the pipeline's
// mutex. Models are created only by updatecam and released only by initcam (the detector);
// registry teardown leaves them alone.
//
// A detection entry point holds its pipeline's mutex from after the lookup to its return, and
// initcam/updatecam take it (after the registry lock) while they publish or release that
// pipeline's model: a model is never released under a running detection, and two detections
// of one camera never interleave on its trackers. The two flags that updatecam writes without
// waiting for a detection are atomic.
struct CameraContext {
  ModelSlot<Detector> objects;  // its pipeline also guards flow_tracker
  std::atomic<bool> flow_primed{false};
  std::atomic<bool> tracking_enabled{false};
  FlowTracker flow_tracker;
  ModelSlot<SCRFD> faces;  // its pipeline also guards kalman_tracker
  KalmanTracker kalman_tracker{KalmanTrackerSettings::kMaxTracks,
                               KalmanTrackerSettings::kCountThreshold,
                               KalmanTrackerSettings::kMaxDistance,
                               KalmanTrackerSettings::kMaxWidth, KalmanTrackerSettings::kMaxHeight};
  ModelSlot<YOLOv6> parking;
};

}  // namespace framelens

#endif  // FRAMELENS_REGISTRY_CAMERA_CONTEXT_H
