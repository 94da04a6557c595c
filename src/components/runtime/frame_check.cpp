#include "components/runtime/frame_check.h"

#include <stdexcept>

#include <opencv2/core.hpp>

namespace framelens {

void check_detector_frame(const cv::Mat& frame, const std::string& who) {
  if (frame.empty()) throw std::invalid_argument(who + ": empty frame");
  const int type = frame.type();
  if (type != CV_8UC1 && type != CV_8UC3 && type != CV_8UC4) {
    throw std::invalid_argument(who + ": frame of type " + cv::typeToString(type) +
                                "; 8-bit grey, BGR or BGRA expected");
  }
  if (frame.dims != 2) throw std::invalid_argument(who + ": frame is not a 2-D image");
}

}  // namespace framelens
