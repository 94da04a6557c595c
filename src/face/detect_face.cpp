#include "face/detect_face.h"

#include <mutex>
#include <optional>
#include <utility>

#include "face/face_geometry.h"
#include "framelens/framelens.h"

namespace framelens {

namespace {

const JpegEncoder& library_jpeg_encoder() {
  static const JpegEncoder encoder = imencode_jpeg;
  return encoder;
}

// The work of one call on the camera's context, with its face pipeline held.
int capture_faces(LibraryState& state, CameraContext& context, const cv::Mat& frame, int min_width,
                  int min_height, bool track_faces, const SnapshotSlots& slots,
                  const FaceCaptureSeams& seams) {
  if (!context.faces.loaded) return 0;
  std::vector<BoxfWithLandmarksType> detected;
  context.faces.model->detect(frame, detected, kFaceScoreThreshold, kFaceIouThreshold, kFaceTopK);
  const auto frame_width = static_cast<unsigned int>(frame.cols);
  const auto frame_height = static_cast<unsigned int>(frame.rows);
  if (detected.empty()) return 0;

  // Accepted faces, each numbered with the process-wide serial, and beside each the box the
  // tracker sees; the serial leads from a box the tracker returns back to its face.
  std::vector<FaceCandidate> candidates;
  std::vector<bbox_t> boxes;
  candidates.reserve(detected.size());
  boxes.reserve(detected.size());
  for (BoxfWithLandmarksType& face : detected) {
    std::optional<bbox_t> crop =
        accepted_face_crop(face, frame_width, frame_height, min_width, min_height);
    if (!crop) continue;
    const auto serial = static_cast<unsigned int>(take_face_serial(state.face_serial));
    bbox_t box = *crop;
    box.score = kTrackerBoxScore;
    box.class_id = 0;
    box.track_id = 0;
    box.serial = serial;
    boxes.push_back(box);
    crop->serial = serial;
    candidates.push_back(FaceCandidate{*crop, std::move(face.landmarks)});
  }

  // The tracker sees every call that found faces, also when none was accepted, so that its
  // tracks age; it is given its own copy of the boxes.
  if (track_faces) {
    boxes = seams.track ? seams.track(boxes) : context.kalman_tracker.track(boxes);
  }
  if (boxes.empty()) return 0;

  const std::vector<int> jpeg_params = snapshot_jpeg_params();
  const SnapshotCoding coding{state.base64_alphabet, jpeg_params,
                              seams.encode_jpeg ? seams.encode_jpeg : library_jpeg_encoder()};
  int filled = 0;
  for (const bbox_t& box : boxes) {
    const FaceCandidate* candidate = nullptr;
    for (const FaceCandidate& c : candidates) {
      if (c.crop_box.serial == box.serial) {
        candidate = &c;
        break;
      }
    }
    if (candidate == nullptr) continue;
    // The rectangle described is always the widened detection, never the tracker's estimate.
    if (!within_report_margin(candidate->crop_box, frame_width, frame_height)) continue;
    if (!encode_face_snapshot(frame, candidate->crop_box, candidate->landmarks, box.track_id,
                              filled, slots, coding)) {
      continue;  // the slot stays free for the next face
    }
    if (++filled == kFaceSlots) break;
  }
  return filled;
}

}  // namespace

int detect_face(LibraryState& state, cv::Mat frame, int camera_id, int min_width, int min_height,
                bool track_faces, char** snapshot_texts, char** snapshot_names, int* track_ids) {
  return detect_face(state, std::move(frame), camera_id, min_width, min_height, track_faces,
                     snapshot_texts, snapshot_names, track_ids, FaceCaptureSeams{});
}

int detect_face(LibraryState& state, cv::Mat frame, int camera_id, int min_width, int min_height,
                bool track_faces, char** snapshot_texts, char** snapshot_names, int* track_ids,
                const FaceCaptureSeams& seams) {
  CameraContext& context = lookup_camera(state, camera_id);
  // Held to the return: the face model cannot be swapped under this call, and two calls for
  // the same camera never interleave on its tracker.
  std::lock_guard<std::mutex> pipeline(context.faces.pipeline);
  const SnapshotSlots slots{snapshot_texts, snapshot_names, track_ids};
  const int filled =
      capture_faces(state, context, frame, min_width, min_height, track_faces, slots, seams);
  frame.release();
  return filled;
}

}  // namespace framelens
