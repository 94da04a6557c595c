/*
 * Takes one camera's frames from its source through the library's analyses to the results file,
 * the event sinks and the annotated output. run() is the body of the camera's thread: it calls
 * loop(), which analyses each wanted frame, publishes its events and writes its line, and
 * afterwards it ends the tracks and closes the annotated output. The library fills buffers that
 * the worker owns and reuses from frame to frame, so a worker handles one frame at a time. Error
 * texts gather in stats_, while progress_ carries the state to the reporting thread.
 */
#include "run/camera_worker.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "client/entry_point_call.h"
#include "events/face_quality.h"

namespace framelens::app {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs one library call (call_entry_point) and keeps how long it took in the frame's times.
template <typename Call>
int timed_call(const char* entry_point, int slots, FrameResult& result, Call call) {
  const Clock::time_point start = Clock::now();
  const int count = call_entry_point(entry_point, slots, call);
  // Reached only when the call returns, so an exception leaves no time for that entry point.
  result.times_ms[entry_point] = milliseconds_since(start);
  return count;
}

}  // namespace

// Fills the members from the source before any frame is read. The parameters camera and source are
// moved from first, so the rest uses camera_ and source_.
CameraWorker::CameraWorker(CameraSpec camera, std::unique_ptr<FrameSource> source,
                           const LibraryFunctions& library, ResultsWriter& writer,
                           const RunSettings& settings, const std::atomic<bool>& stop_requested,
                           EventSettings events, std::vector<EventSink*> sinks)
    : camera_(std::move(camera)),
      source_(std::move(source)),
      library_(library),
      writer_(writer),
      settings_(settings),
      stop_requested_(stop_requested),
      snapshots_(resolve_snapshot_mode(settings.snapshots, camera_.analyses.track_faces)),
      events_(camera_.id,
              [&] {
                // Changes the by-value parameter just before it is moved into events_. This reads
                // snapshots_, which must therefore be declared before events_ in the class, as
                // members are initialised in that order.
                events.write_best_faces = snapshots_ != SnapshotMode::none;
                return std::move(events);
              }()),
      sinks_(std::move(sinks)),
      detections_(kDetectionRecords),
      detection_pointers_(kDetectionRecords),
      parking_(kParkingRecords),
      parking_pointers_(kParkingRecords) {
  // The library is handed arrays of pointers to records. They point into detections_ and parking_,
  // so neither may be resized after this.
  for (int i = 0; i < kDetectionRecords; ++i) detection_pointers_[i] = &detections_[i];
  for (int i = 0; i < kParkingRecords; ++i) parking_pointers_[i] = &parking_[i];
  progress_.camera = camera_.id;
  progress_.expected =
      expected_frames(source_->frame_count(), settings_.every, settings_.max_frames);
  stats_.camera = camera_.id;
  stats_.source = displayed_source(camera_.source);
  stats_.live = source_->is_live();
  if (settings_.annotate) {
    const bool as_video =
        source_->kind() != SourceKind::image && source_->kind() != SourceKind::image_folder;
    // Divided by the step so that a video of the kept frames plays at the original speed: 30 fps
    // with every 5 gives 6 fps. 0.0 stands for an unknown rate.
    const double fps = source_->fps() > 0.0 ? source_->fps() / settings_.every : 0.0;
    annotator_.emplace(writer_.out_dir(), camera_.id, as_video, fps);
  }
}

// Being noexcept, it has to turn exceptions into entries in stats_.errors; one that escaped would
// end the whole program. The closing steps have try blocks of their own, so a failure in one does
// not skip the next.
void CameraWorker::run() noexcept {
  progress_.started = Clock::now();
  started_ = progress_.started;
  try {
    loop();
  } catch (const std::exception& error) {
    failed_ = true;
    stats_.errors.push_back(error.what());
  } catch (...) {
    failed_ = true;
    stats_.errors.emplace_back("an error that is not a std::exception");
  }
  const ConnectionLog connection = source_->connection_log();
  stats_.losses = connection.losses;
  stats_.lost_seconds = connection.lost_seconds;
  stats_.gave_up = connection.gave_up;
  // The first match wins: a camera that failed after an interrupt is shown as failed, not
  // interrupted.
  progress_.state = failed_                  ? CameraState::failed
                    : stats_.gave_up         ? CameraState::gave_up
                    : stop_requested_.load() ? CameraState::interrupted
                                             : CameraState::done;
  try {
    // Also done after a failed loop, so tracks still open get their closing events.
    publish(events_.finish());  // the source ended (or the camera stopped): so do its tracks
  } catch (const std::exception& error) {
    stats_.errors.push_back(error.what());
  }
  try {
    if (annotator_) {
      annotator_->close();
      // Without an analysed frame no annotated output is named in the summary.
      if (stats_.frames_analysed > 0) {
        stats_.annotated =
            annotator_->output_path().lexically_relative(writer_.out_dir()).generic_string();
        if (!annotator_->as_video()) stats_.annotated += "/";
        stats_.annotated_images = annotator_->images_written();
      }
    }
  } catch (const std::exception& error) {
    stats_.errors.push_back(error.what());
  }
  // Set last, once the statistics and the annotated output are complete.
  progress_.finished = true;
}

// Each pass looks at the index of the next frame and then either skips or reads it. The loop ends
// on a stop request, at the frame limit, or when the source has no more to give; an exception from
// a frame leaves it too.
void CameraWorker::loop() {
  // Real-time pacing applies to files, whose frames would otherwise come as fast as they can
  // be decoded; live sources keep their own pace.
  const bool paced = settings_.realtime && !source_->is_live() && source_->fps() > 0.0;
  const Clock::time_point play_start = Clock::now();
  // When a frame is due: at 25 fps, frame 50 comes 2 seconds after play_start. Used only when
  // paced, which guarantees a rate above zero.
  const auto frame_time = [&](long long index) {
    return play_start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(index / source_->fps()));
  };
  Frame frame;
  while (!stop_requested_.load()) {
    // Counts analysed frames, not read ones; 0 means no limit.
    if (settings_.max_frames > 0 && stats_.frames_analysed >= settings_.max_frames) break;
    const long long index = source_->next_index();
    const bool wanted = index % settings_.every == 0;
    bool late = false;
    if (wanted && paced) {
      // The frame on show now; earlier ones are gone, as they would be from a live camera.
      const double elapsed = std::chrono::duration<double>(Clock::now() - play_start).count();
      // One second in at 25 fps, frame 25 is on show: frame 24 is late and is skipped, frame 25 is
      // analysed at once, and frame 26 waits until 1.04 seconds.
      const auto on_show = static_cast<long long>(std::floor(elapsed * source_->fps()));
      late = index < on_show;
      if (!late) std::this_thread::sleep_until(frame_time(index));
    }
    if (!wanted || late) {
      // Skipped frames count as read, but only the late ones count as dropped; those left out by
      // the step were never wanted.
      if (!source_->skip()) break;
      ++stats_.frames_read;
      if (late) ++stats_.frames_dropped;
      continue;
    }
    if (!source_->read(frame)) break;
    ++stats_.frames_read;
    FrameResult result;
    // Emptied for each frame, so a failure below removes this frame's snapshots and not those of
    // earlier ones.
    frame_snapshots_.clear();
    try {
      result = analyse(frame);
      // The events see the frame first: they add the zones' states to its line.
      publish(events_.on_frame(result, moment_of(result)));
      writer_.write(result);
    } catch (const std::exception& error) {
      // The frame's output is whole or absent: without its line, its snapshots go too.
      writer_.remove_snapshots(frame_snapshots_);
      // Ends the camera's loop: run() catches this, marks the camera as failed and keeps the text,
      // which now names the camera and frame.
      throw std::runtime_error("camera " + std::to_string(camera_.id) + ", frame " +
                               std::to_string(frame.index) + ": " + error.what());
    }
    stats_.add(result);
    // Outside the try block, because by now the line is written: an error here ends the loop but
    // leaves the line and its snapshots in place.
    if (annotator_) annotator_->add(frame.image, result);
    progress_.analysed = stats_.frames_analysed;
  }
}

FrameMoment CameraWorker::moment_of(const FrameResult& result) const {
  FrameMoment moment;
  moment.frame = result.frame;
  // Sources without times (images) count time from the camera's start.
  moment.time_ms = result.timestamp_ms
                       ? *result.timestamp_ms
                       : std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
  moment.wall_ms =
      std::chrono::duration<double, std::milli>(result.wall_time.time_since_epoch()).count();
  return moment;
}

// Each event goes to all sinks before the next one, so they see the same order. An exception from
// a sink stops the rest.
void CameraWorker::publish(const std::vector<Event>& events) {
  for (const Event& event : events) {
    for (EventSink* sink : sinks_) sink->publish(event);
  }
}

// Runs the enabled analyses one after another; those turned off leave their field at its default.
// The helpers also receive result, because timed_call() stores the call times in it.
FrameResult CameraWorker::analyse(const Frame& frame) {
  FrameResult result;
  result.camera = camera_.id;
  result.frame = frame.index;
  result.timestamp_ms = frame.timestamp_ms;
  // A source that does not stamp its frames: they were read just now.
  result.wall_time =
      frame.wall_time == WallClock::time_point{} ? WallClock::now() : frame.wall_time;
  result.file = frame.file;
  result.width = frame.image.cols;
  result.height = frame.image.rows;
  const CameraAnalyses& analyses = camera_.analyses;
  if (analyses.objects) result.objects = run_objects(frame, result);
  if (analyses.faces) result.faces = run_faces(frame, result);
  if (analyses.parking) result.vehicles = run_parking(frame, result);
  return result;
}

std::vector<ObjectResult> CameraWorker::run_objects(const Frame& frame, FrameResult& result) {
  const int count = timed_call("detect", kDetectionRecords, result, [&] {
    return library_.detect(frame.image, camera_.id, detection_pointers_.data());
  });
  std::vector<ObjectResult> objects;
  objects.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Only the first count records belong to this frame; those beyond may be left over from an
    // earlier one.
    ObjectResult object = object_from_record(detections_[i], camera_.analyses.track);
    if (meets_confidence(object, settings_.min_confidence_percent)) {
      objects.push_back(object);
    }
  }
  return objects;
}

std::vector<FaceResult> CameraWorker::run_faces(const Frame& frame, FrameResult& result) {
  // The capacity is checked against each frame's size, and the buffers are emptied because they
  // are reused, both before their pointers go to the library.
  faces_.ensure_capacity(frame.image.cols, frame.image.rows);
  faces_.clear();
  const CameraAnalyses& analyses = camera_.analyses;
  const int count = timed_call("detect_face", kFaceSlots, result, [&] {
    return library_.detect_face(frame.image, camera_.id, analyses.min_face_width,
                                analyses.min_face_height, analyses.track_faces, faces_.texts(),
                                faces_.names(), faces_.track_ids());
  });
  std::vector<FaceResult> faces;
  for (int slot = 0; slot < count; ++slot) faces.push_back(read_face_slot(frame, slot));
  return faces;
}

// Turns one slot of the face buffers into a result. A bad slot does not throw: the face is
// returned with what could be read, so the frame's other faces and its line are kept.
FaceResult CameraWorker::read_face_slot(const Frame& frame, int slot) {
  FaceResult face;
  face.slot = slot;
  face.track_id = faces_.track_id(slot);
  face.name = std::string(faces_.name(slot));
  face.parsed = parse_snapshot_name(face.name);
  const auto problem = [&](const std::string& what) {
    // A later problem replaces an earlier one in the face, while stats_.errors keeps them all.
    face.problem = what;
    stats_.errors.push_back("camera " + std::to_string(camera_.id) + ", frame " +
                            std::to_string(frame.index) + ", face slot " + std::to_string(slot) +
                            ": " + what);
  };
  if (!face.parsed) problem("the snapshot name \"" + face.name + "\" has not the expected form");

  const std::string_view text = faces_.text(slot);
  // Text that reaches the capacity may have been cut off, so it is not decoded.
  if (text.size() >= faces_.text_capacity()) {
    problem("the snapshot text fills its whole buffer");
    return face;
  }
  const auto jpeg = base64_decode(text);
  if (!jpeg) {
    problem("the snapshot text is not base64");
    return face;
  }
  face.jpeg_bytes = jpeg->size();
  // The library's name is only digits and separators once parsed; anything else is not put
  // into a file name.
  if (snapshots_ == SnapshotMode::all) {
    // Saved before the image is decoded, so with SnapshotMode::all even bytes that turn out not to
    // be a JPEG image are kept for a look.
    face.snapshot_file = writer_.write_snapshot(
        snapshot_file_name(camera_.id, frame.index, slot, face.parsed ? face.name : "unnamed"),
        *jpeg);
    frame_snapshots_.push_back(face.snapshot_file);
  }
  const cv::Mat snapshot = cv::imdecode(*jpeg, cv::IMREAD_COLOR);
  // OpenCV returns an empty image, not an exception, for bytes it cannot decode.
  if (snapshot.empty()) {
    problem("the snapshot is not a JPEG image");
    return face;
  }
  if (face.parsed) face.quality = face_quality(snapshot, *face.parsed).score;
  face.jpeg = *jpeg;
  // A size that differs from the name is recorded as a problem, but the crop is still located and
  // the face kept.
  if (face.parsed &&
      (snapshot.cols != face.parsed->width || snapshot.rows != face.parsed->height)) {
    problem("the snapshot is " + std::to_string(snapshot.cols) + "x" +
            std::to_string(snapshot.rows) + " but its name says " +
            std::to_string(face.parsed->width) + "x" + std::to_string(face.parsed->height));
  }
  face.crop_box = locate_crop(frame.image, snapshot);
  return face;
}

// Works like run_objects(), but without a confidence filter: every record the library counts
// becomes a vehicle.
std::vector<VehicleResult> CameraWorker::run_parking(const Frame& frame, FrameResult& result) {
  const int count = timed_call("detect_parking_lot", kParkingRecords, result, [&] {
    return library_.detect_parking_lot(frame.image, camera_.id, parking_pointers_.data());
  });
  std::vector<VehicleResult> vehicles;
  vehicles.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const ParkingRecord& record = parking_[i];
    vehicles.push_back(
        VehicleResult{cv::Rect(record.x, record.y, record.width, record.height), record.kind});
  }
  return vehicles;
}

}  // namespace framelens::app
