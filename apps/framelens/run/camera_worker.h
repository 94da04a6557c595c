// One camera's thread: reads its source, hands each analysed frame to the library's detection
// entry points, and turns what they write into results, snapshots and annotated frames.
#ifndef FRAMELENS_APP_CAMERA_WORKER_H
#define FRAMELENS_APP_CAMERA_WORKER_H

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/event_options.h"
#include "cli/options.h"
#include "client/face_snapshots.h"
#include "client/library_loader.h"
#include "events/camera_events.h"
#include "events/events.h"
#include "outputs/annotator.h"
#include "outputs/results_writer.h"
#include "run/progress.h"
#include "run/summary.h"
#include "sources/frame_source.h"

namespace framelens::app {

struct RunSettings {
  int every = 1;
  long long max_frames = 0;
  bool realtime = false;
  bool annotate = false;
  double min_confidence_percent = 0.0;
  SnapshotMode snapshots = SnapshotMode::automatic;
};

class CameraWorker {
 public:
  CameraWorker(CameraSpec camera, std::unique_ptr<FrameSource> source,
               const LibraryFunctions& library, ResultsWriter& writer, const RunSettings& settings,
               const std::atomic<bool>& stop_requested, EventSettings events = {},
               std::vector<EventSink*> sinks = {});

  // Runs the camera to the end of its source, its frame limit, a stop request or the first
  // failed library call; never throws.
  void run() noexcept;

  const CameraProgress& progress() const { return progress_; }
  const CameraStats& stats() const { return stats_; }
  // Set when the camera stopped because of an error; further problems are in stats().errors.
  bool failed() const { return failed_; }
  // Set when the camera's live source was lost for good.
  bool gave_up() const { return stats_.gave_up; }
  // The zones' histories; complete once run() returned.
  std::vector<ZoneReport> zone_reports() const { return events_.zone_reports(); }

 private:
  void loop();
  bool wait_for_turn();
  FrameResult analyse(const Frame& frame);
  std::vector<ObjectResult> run_objects(const Frame& frame, FrameResult& result);
  std::vector<FaceResult> run_faces(const Frame& frame, FrameResult& result);
  std::vector<VehicleResult> run_parking(const Frame& frame, FrameResult& result);
  FaceResult read_face_slot(const Frame& frame, int slot);
  FrameMoment moment_of(const FrameResult& result) const;
  void publish(const std::vector<Event>& events);

  CameraSpec camera_;
  std::unique_ptr<FrameSource> source_;
  const LibraryFunctions& library_;
  ResultsWriter& writer_;
  RunSettings settings_;
  const std::atomic<bool>& stop_requested_;
  std::optional<Annotator> annotator_;
  SnapshotMode snapshots_;
  CameraEvents events_;
  std::vector<EventSink*> sinks_;
  std::chrono::steady_clock::time_point started_;

  std::vector<DetectionRecord> detections_;
  std::vector<DetectionRecord*> detection_pointers_;
  std::vector<ParkingRecord> parking_;
  std::vector<ParkingRecord*> parking_pointers_;
  FaceSlots faces_;
  std::vector<std::string> frame_snapshots_;  // written for the frame being analysed

  CameraProgress progress_;
  CameraStats stats_;
  bool failed_ = false;
};

}  // namespace framelens::app

#endif  // FRAMELENS_APP_CAMERA_WORKER_H
