// Face capture of one frame: face detector, widening and filtering, tracking, snapshot slots.
#ifndef FRAMELENS_FACE_DETECT_FACE_H
#define FRAMELENS_FACE_DETECT_FACE_H

#include <functional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "components/boxes/bbox.h"
#include "components/boxes/lite_types.h"
#include "face/snapshot.h"
#include "registry/library_state.h"

namespace framelens {

// One accepted face of the current call.
struct FaceCandidate {
  bbox_t crop_box;          // x, y, width, height: the crop rectangle; serial: the face's serial
  LandmarksType landmarks;  // as the face detector gave them, in frame pixels
};

// Finds the faces of the frame with the camera's face detector and fills up to nine slots, in
// the detector's order (or, with track_faces, the tracker's order, only faces it has confirmed)
// with a snapshot text, a name and a track id. Returns the number of slots filled; slots behind
// them are left alone. 0 for a camera without a face model. Errors of the face detector, the
// tracker or the encoder propagate to the caller.
int detect_face(LibraryState& state, cv::Mat frame, int camera_id, int min_width, int min_height,
                bool track_faces, char** snapshot_texts, char** snapshot_names, int* track_ids);

// The two steps of face capture that tests replace; an empty one means the library's own.
struct FaceCaptureSeams {
  // Follows the boxes across calls; the library's own is the camera's KalmanTracker.
  std::function<std::vector<bbox_t>(std::vector<bbox_t>)> track;
  // Encodes a crop as JPEG; the library's own is imencode_jpeg.
  JpegEncoder encode_jpeg;
};

int detect_face(LibraryState& state, cv::Mat frame, int camera_id, int min_width, int min_height,
                bool track_faces, char** snapshot_texts, char** snapshot_names, int* track_ids,
                const FaceCaptureSeams& seams);

}  // namespace framelens

#endif  // FRAMELENS_FACE_DETECT_FACE_H
