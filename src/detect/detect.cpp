#include "detect/detect.h"

#include <stdexcept>

namespace framelens {

int detect(LibraryState&, cv::Mat, int, DetectionRecord**) {
  throw std::logic_error("detect: not built yet");
}

}  // namespace framelens
