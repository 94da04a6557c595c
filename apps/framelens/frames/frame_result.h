// What the program learned about one analysed frame of one camera, ready to be written out and
// drawn.
#ifndef FRAMELENS_APP_FRAME_RESULT_H
#define FRAMELENS_APP_FRAME_RESULT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "client/face_snapshots.h"
#include "client/track_ids.h"
#include "framelens/framelens.h"
#include "sources/wall_clock.h"
#include "zones/zone_geometry.h"
#include "zones/zone_hysteresis.h"

namespace framelens::app {

struct ObjectResult {
  cv::Rect box;
  int confidence_permille = 0;
  std::uint32_t class_id = 0;
  std::uint32_t raw_track_id = 0;      // the record's track_id as the library wrote it
  std::optional<std::uint32_t> track;  // the track number, when the camera tracks objects
};

ObjectResult object_from_record(const DetectionRecord& record, bool tracking);

// Whether an object reaches --conf: its confidence (in per mille) at least `percent` %.
bool meets_confidence(const ObjectResult& object, double percent);

struct FaceResult {
  int slot = 0;
  int track_id = 0;
  std::string name;                    // as the library wrote it
  std::optional<SnapshotName> parsed;  // nothing when the name has another form
  std::size_t jpeg_bytes = 0;
  std::string snapshot_file;           // relative to the output folder; empty when not written
  std::optional<cv::Rect> crop_box;    // where the snapshot lies in the frame
  std::optional<std::string> problem;  // why the snapshot could not be used
  std::optional<double> quality;       // face_quality's score, when the snapshot decoded
  std::vector<unsigned char> jpeg;     // the snapshot as the library encoded it
};

struct VehicleResult {
  cv::Rect box;
  int kind = 0;  // 0: car, bus or truck; 3: anything else
};

const char* vehicle_kind_name(int kind);

// A parking zone as this frame left it: its polygon in the frame's pixels and its state.
struct ZoneView {
  std::string name;
  Polygon polygon;
  ZoneState state = ZoneState::unknown;
  bool taken_now = false;  // what this frame alone shows, before the hold
};

struct FrameResult {
  int camera = 0;
  long long frame = 0;
  std::optional<double> timestamp_ms;  // none for images
  WallClock::time_point wall_time;     // when the frame was read
  std::string file;                    // image file name, for image sources
  int width = 0;
  int height = 0;
  std::optional<std::vector<ObjectResult>> objects;  // present when the camera ran it
  std::optional<std::vector<FaceResult>> faces;
  std::optional<std::vector<VehicleResult>> vehicles;
  std::optional<std::vector<ZoneView>> zones;  // present when the camera has parking zones
  std::map<std::string, double> times_ms;      // time of each library call for this frame
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_FRAME_RESULT_H
