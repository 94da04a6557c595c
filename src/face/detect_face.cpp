#include "face/detect_face.h"

#include <stdexcept>

namespace framelens {

int detect_face(LibraryState&, cv::Mat, int, int, int, bool, char**, char**, int*) {
  throw std::logic_error("detect_face: not built yet");
}

}  // namespace framelens
