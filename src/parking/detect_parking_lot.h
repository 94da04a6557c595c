// Parking-lot detection of one frame into at most ten records.
#ifndef FRAMELENS_PARKING_DETECT_PARKING_LOT_H
#define FRAMELENS_PARKING_DETECT_PARKING_LOT_H

#include <opencv2/core/mat.hpp>

#include "framelens/framelens.h"
#include "registry/library_state.h"

namespace framelens {

int detect_parking_lot(LibraryState& state, cv::Mat frame, int camera_id, ParkingRecord** records);

}  // namespace framelens

#endif  // FRAMELENS_PARKING_DETECT_PARKING_LOT_H
