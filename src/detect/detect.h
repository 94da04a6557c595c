// Object detection of one frame: detector, overlap suppression, class fold, tracking, records.
#ifndef FRAMELENS_DETECT_DETECT_H
#define FRAMELENS_DETECT_DETECT_H

#include <opencv2/core/mat.hpp>

#include "framelens/framelens.h"
#include "registry/library_state.h"

namespace framelens {

int detect(LibraryState& state, cv::Mat frame, int camera_id, DetectionRecord** records);

}  // namespace framelens

#endif  // FRAMELENS_DETECT_DETECT_H
