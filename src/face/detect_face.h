// Face capture of one frame: face detector, widening and filtering, tracking, snapshot slots.
#ifndef FRAMELENS_FACE_DETECT_FACE_H
#define FRAMELENS_FACE_DETECT_FACE_H

#include <opencv2/core/mat.hpp>

#include "registry/library_state.h"

namespace framelens {

int detect_face(LibraryState& state, cv::Mat frame, int camera_id, int min_width, int min_height,
                bool track_faces, char** snapshot_texts, char** snapshot_names, int* track_ids);

}  // namespace framelens

#endif  // FRAMELENS_FACE_DETECT_FACE_H
