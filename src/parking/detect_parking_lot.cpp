#include "parking/detect_parking_lot.h"

#include <mutex>
#include <vector>

#include "components/boxes/lite_types.h"
#include "parking/parking_records.h"

namespace framelens {

namespace {

// What the parking model is asked for.
constexpr float kParkingScoreThreshold = 0.5f;
constexpr float kParkingIouThreshold = 0.45f;
constexpr unsigned int kParkingTopK = 100;
constexpr unsigned int kParkingNmsKind = 2;

}  // namespace

// The registry lock is held only for the lookup. The camera's parking pipeline mutex is held
// from there to the return, so updatecam cannot publish a model half-way through and two calls
// for one camera run one after the other; other cameras are not held up. Errors of the detector
// are left to reach the caller; the frame header and the detection list are released on every
// way out by their destructors.
int detect_parking_lot(LibraryState& state, cv::Mat frame, int camera_id, ParkingRecord** records) {
  CameraContext& context = lookup_camera(state, camera_id);
  std::lock_guard<std::mutex> pipeline(context.parking.pipeline);
  if (!context.parking.loaded || context.parking.model == nullptr) return 0;

  std::vector<Boxf> detections;
  context.parking.model->detect(frame, detections, kParkingScoreThreshold, kParkingIouThreshold,
                                kParkingTopK, kParkingNmsKind);
  return write_parking_records(detections, records);
}

}  // namespace framelens
