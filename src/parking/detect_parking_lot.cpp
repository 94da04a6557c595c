#include "parking/detect_parking_lot.h"

#include <stdexcept>

namespace framelens {

int detect_parking_lot(LibraryState&, cv::Mat, int, ParkingRecord**) {
  throw std::logic_error("detect_parking_lot: not built yet");
}

}  // namespace framelens
